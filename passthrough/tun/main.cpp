// _zir_tun: the IP pass-through between the host and each card's HPS.

#include "passthrough/tun/pass_through_cli.h"
#include "platform/base/descriptor_limit.h"

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    const std::unique_ptr<PassThrough::CCardAccess> access = PassThrough::MakeDriverCardAccess();
    return pass_through_main(argc, argv, *access);
}
