#pragma once
// The REST seam of a card: the card's `hpsClient` with an open and a close
// that the device manager's factory binds to the card's HPS address. The
// card's `Device` calls the REST operations of the hpsClient part directly.
//
// Thread model: as hpsClient (its REST operations may run from several
// threads; open and destruction must not overlap them).

#include "sdk/rest/hpsClient.h"

namespace zir::rest {

class IRestApiClient : public hpsClient {
public:
    virtual ~IRestApiClient() = default;
    // 0 when the HPS answered, -1 otherwise.
    virtual int open() = 0;
    virtual int close() = 0;
};

}  // namespace zir::rest
