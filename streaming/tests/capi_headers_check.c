/* Every public header of qvn, compiled as strict C11 (-Wall -Wextra
 * -pedantic -Werror) and linked against qvn alone: the headers stand on
 * their own for a C caller, and the records keep their layouts. */
#include "streaming/core/api/qvn_anc_api.h"
#include "streaming/core/api/qvn_api.h"
#include "streaming/core/api/qvn_api_layout.h"
#include "streaming/core/api/qvn_stream_api.h"

#include <stdio.h>

QVN_LAYOUT(sizeof(qvn_mview_conf_t) == 20);
QVN_LAYOUT(sizeof(qvn_handle_t) == sizeof(void*));

int main(void)
{
    qvn_version_t version;
    qvn_get_version(&version);
    /* Refused without an open library: the call reaches the library. */
    if (qvn_start_v1(NULL) != QVN_ERR_NOT_OPEN || version.major != 3) {
        fprintf(stderr, "unexpected answer from the library\n");
        return 1;
    }
    return 0;
}
