// External method calls on an open connection, synchronous and
// asynchronous.

#include "platform/iokit/iokit.h"

#include <cstring>

#include "platform/iokit/iokit_internal.h"

namespace platform::iokit {

namespace {

// Carries the notification side of a call into callMethod, which the three public functions share.
// A null pointer to it means a synchronous call; otherwise its port, callout and refcon are
// exchanged for a token and a sender descriptor that travel with the request.
struct AsyncTarget {
    PortHandle port = 0;
    AsyncCallout callout = nullptr;
    void* refcon = nullptr;
};

// The two output counts work both ways: capacity on entry, amount produced on return. A call that
// fails its argument check leaves them unchanged, while a later failure leaves them at 0 and the
// output buffers unwritten.
IOReturn callMethod(ConnectionHandle handle, std::uint32_t selector, const AsyncTarget* async,
                    const std::uint64_t* scalarInput, std::uint32_t scalarInputCount, const void* input,
                    std::size_t inputSize, std::uint64_t* scalarOutput, std::uint32_t* scalarOutputCount,
                    void* output, std::size_t* outputSize)
{
    const std::uint32_t scalarCapacity = scalarOutputCount != nullptr ? *scalarOutputCount : 0;
    const std::size_t outputCapacity = outputSize != nullptr ? *outputSize : 0;
    // A null pointer is accepted as long as its size or capacity is 0. Sizes are compared at full
    // width here, before the casts to 32 bits below.
    if (scalarInputCount > kMaxScalars || scalarCapacity > kMaxScalars || inputSize > kMaxStructureSize ||
        outputCapacity > kMaxStructureSize || (scalarInputCount > 0 && scalarInput == nullptr) ||
        (inputSize > 0 && input == nullptr) || (scalarCapacity > 0 && scalarOutput == nullptr) ||
        (outputCapacity > 0 && output == nullptr)) {
        return kIOReturnBadArgument;
    }
    // From here on every error return reports no output. The capacities were saved above, since
    // this overwrites them.
    if (scalarOutputCount != nullptr) {
        *scalarOutputCount = 0;
    }
    if (outputSize != nullptr) {
        *outputSize = 0;
    }
    const std::shared_ptr<Connection> connection = findConnection(handle);
    if (!connection) {
        return kIOReturnBadArgument;
    }

    wire::CallRequest request{};
    request.selector = selector;
    request.scalarInputCount = scalarInputCount;
    request.scalarOutputCapacity = scalarCapacity;
    request.structureInputSize = static_cast<std::uint32_t>(inputSize);
    request.structureOutputCapacity = static_cast<std::uint32_t>(outputCapacity);
    base::UniqueFd sender;
    if (async != nullptr) {
        // The token has to be in the request before it is sent. The sender stays in scope until
        // the function returns, so its descriptor outlives the exchange.
        const IOReturn status =
            borrowPortSender(async->port, async->callout, async->refcon, &request.asyncToken, &sender);
        if (status != kIOReturnSuccess) {
            return status;
        }
        request.flags |= wire::kCallAsync;
    }
    wire::Packet reply;
    IOReturn status = connection->transact(
        wire::Kind::CallRequest,
        {{&request, sizeof(request)}, {scalarInput, scalarInputCount * sizeof(std::uint64_t)}, {input, inputSize}},
        sender.get(), wire::Kind::CallReply, &reply);
    wire::CallReply answer{};
    if (status == kIOReturnSuccess) {
        // The read comes first because the other tests use the counts it fills in. Bounding those
        // by the caller's capacities keeps the copies below inside the caller's buffers, and the
        // exact size keeps them inside the body: 2 scalars and 5 bytes need 16 + 16 + 5 = 37.
        if (!wire::read(reply.body, 0, &answer) || answer.scalarOutputCount > scalarCapacity ||
            answer.structureOutputSize > outputCapacity ||
            reply.body.size() != sizeof(answer) + answer.scalarOutputCount * sizeof(std::uint64_t) +
                                      answer.structureOutputSize) {
            status = kIOReturnIPCError;
        } else {
            status = answer.status;
        }
    }
    if (status != kIOReturnSuccess) {
        // A failed exchange, a malformed reply and an error status from the host all withdraw the
        // callout; after success it stays for the completions.
        if (async != nullptr) {
            forgetCallout(async->port, request.asyncToken);
        }
        return status;
    }
    // Scalars start at byte 16; after 2 of them the structure starts at 32.
    std::size_t at = sizeof(answer);
    if (answer.scalarOutputCount > 0) {
        std::memcpy(scalarOutput, reply.body.data() + at, answer.scalarOutputCount * sizeof(std::uint64_t));
        at += answer.scalarOutputCount * sizeof(std::uint64_t);
    }
    if (answer.structureOutputSize > 0) {
        std::memcpy(output, reply.body.data() + at, answer.structureOutputSize);
    }
    if (scalarOutputCount != nullptr) {
        *scalarOutputCount = answer.scalarOutputCount;
    }
    if (outputSize != nullptr) {
        *outputSize = answer.structureOutputSize;
    }
    return kIOReturnSuccess;
}

}  // namespace

IOReturn connectCallMethod(ConnectionHandle connection, std::uint32_t selector, const std::uint64_t* scalarInput,
                           std::uint32_t scalarInputCount, const void* input, std::size_t inputSize,
                           std::uint64_t* scalarOutput, std::uint32_t* scalarOutputCount, void* output,
                           std::size_t* outputSize)
{
    return callMethod(connection, selector, nullptr, scalarInput, scalarInputCount, input, inputSize,
                      scalarOutput, scalarOutputCount, output, outputSize);
}

IOReturn connectCallStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                                 std::size_t inputSize, void* output, std::size_t* outputSize)
{
    // With no scalar count the scalar capacity is 0, so a reply that carries scalars ends in
    // kIOReturnIPCError.
    return callMethod(connection, selector, nullptr, nullptr, 0, input, inputSize, nullptr, nullptr, output,
                      outputSize);
}

IOReturn connectCallAsyncStructMethod(ConnectionHandle connection, std::uint32_t selector, PortHandle wakePort,
                                      AsyncCallout callout, void* refcon, const void* input,
                                      std::size_t inputSize, void* output, std::size_t* outputSize)
{
    // callMethod does not test the port itself.
    if (wakePort == 0) {
        return kIOReturnBadArgument;
    }
    const AsyncTarget target{wakePort, callout, refcon};
    return callMethod(connection, selector, &target, nullptr, 0, input, inputSize, nullptr, nullptr, output,
                      outputSize);
}
}  // namespace platform::iokit
