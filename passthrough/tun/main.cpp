// _zir_tun: the IP pass-through between the host and each card's HPS.

#include "passthrough/tun/pass_through_cli.h"

int main(int argc, char** argv)
{
    const std::unique_ptr<PassThrough::CCardAccess> access = PassThrough::MakeDriverCardAccess();
    return pass_through_main(argc, argv, *access);
}
