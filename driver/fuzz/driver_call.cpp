// One message of a driver socket client, as the host reads it: the wire
// receive, the method-call decoding and the driver's per-selector argument
// checks. The handlers themselves are replaced by a probe that holds the
// checks to their promise (the input it gets has exactly the table's size).

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/zirDeviceUserClient.h"
#include "platform/driverkit/driverkit_internal.h"
#include "platform/iokit/transport.h"

namespace {

namespace dk = platform::driverkit;
namespace wire = platform::iokit::wire;

const dk::MethodDispatch* gEntry = nullptr;

dk::kern_return_t probe(dk::UserClient*, void*, dk::MethodArguments* arguments)
{
    const dk::MethodDispatch& entry = *gEntry;
    const std::size_t input = arguments->structureInput != nullptr ? arguments->structureInputSize : 0;
    if (entry.checkStructureInputSize != dk::kMethodVariableSize && input != entry.checkStructureInputSize) {
        std::abort();
    }
    if (entry.checkStructureOutputSize != dk::kMethodVariableSize &&
        arguments->structureOutputMaximumSize != entry.checkStructureOutputSize) {
        std::abort();
    }
    if (entry.checkCompletionExists != static_cast<bool>(arguments->completion)) {
        std::abort();
    }
    // Read every byte the handler may read, so that a sanitizer sees any
    // input pointer that does not cover the promised size.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < input; ++i) {
        sum += arguments->structureInput[i];
    }
    for (std::uint32_t i = 0; i < arguments->scalarInputCount; ++i) {
        sum += static_cast<std::uint32_t>(arguments->scalarInput[i]);
    }
    arguments->structureOutput = std::vector<std::uint8_t>(entry.checkStructureOutputSize == dk::kMethodVariableSize
                                                               ? 0
                                                               : entry.checkStructureOutputSize,
                                                           static_cast<std::uint8_t>(sum));
    return kIOReturnSuccess;
}

void dispatch(const wire::Packet& packet)
{
    if (packet.kind() != wire::Kind::CallRequest) {
        return;
    }
    dk::DecodedCall call;
    if (!dk::decodeCall(packet, &call)) {
        return;
    }
    if (call.structureInput != nullptr &&
        (call.structureInput < packet.body.data() ||
         call.structureInput + call.request.structureInputSize > packet.body.data() + packet.body.size())) {
        std::abort();
    }
    const std::uint64_t selector = call.request.selector;
    if (selector >= ZIRUIO_SELECTOR_COUNT || zirDeviceUserClient::externalMethodChecks[selector].function == nullptr) {
        return;
    }
    dk::MethodDispatch entry = zirDeviceUserClient::externalMethodChecks[selector];
    entry.function = &probe;
    gEntry = &entry;
    std::uint64_t scalarOutput[wire::kMaxArgs] = {};
    dk::MethodArguments arguments = dk::methodArguments(call, scalarOutput);
    static dk::UserClient client;
    (void)client.ExternalMethod(selector, &arguments, &entry, nullptr, nullptr);
    gEntry = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One record as a client would send it; anything longer than the socket
    // takes is not a message.
    if (size == 0 || size > wire::kMaxMessage + 64) {
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    if (::send(pair[0], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        wire::Packet packet;
        std::string detail;
        if (wire::receive(pair[1], &packet, 0, &detail) == wire::RecvStatus::Ok) {
            if (packet.header.bodySize != packet.body.size() || packet.body.size() + wire::kHeaderSize != size) {
                std::abort();
            }
            dispatch(packet);
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
