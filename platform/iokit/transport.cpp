#include "platform/iokit/transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::iokit::wire {

namespace {

// Closes every descriptor a control message carried.
void closeRights(msghdr& message)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof(int));
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
    }
}

// The calling thread's receive buffer. Its pointer and state are trivially
// destructible thread-locals, readable at any time of the thread's life;
// only the owner below has a destructor, which frees the buffer and marks
// it gone, so that nothing reads a destroyed object whatever the order of
// destruction at exit.
class ThreadBuffer {
public:
    // The buffer, or null once the thread's thread-local objects are gone.
    static std::uint8_t* get()
    {
        if (state_ == State::Gone) {
            return nullptr;
        }
        if (state_ == State::None) {
            thread_local ThreadBuffer owner;
            (void)owner;
        }
        return data_;
    }

    ~ThreadBuffer()
    {
        delete[] data_;
        data_ = nullptr;
        state_ = State::Gone;
    }

private:
    enum class State : std::uint8_t { None, Live, Gone };

    ThreadBuffer()
    {
        data_ = new std::uint8_t[kMaxMessage + 1];
        state_ = State::Live;
    }

    static thread_local std::uint8_t* data_;
    static thread_local State state_;
};

thread_local std::uint8_t* ThreadBuffer::data_ = nullptr;
thread_local ThreadBuffer::State ThreadBuffer::state_ = ThreadBuffer::State::None;

}  // namespace

RecvStatus receive(int fd, Packet* packet, int timeoutMs, std::string* detail)
{
    auto fail = [&](RecvStatus status, const char* why) {
        if (detail != nullptr) {
            *detail = why;
        }
        return status;
    };
    if (timeoutMs >= 0) {
        pollfd waitFor{fd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&waitFor, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            return fail(RecvStatus::Error, "poll failed");
        }
        if (ready == 0) {
            return fail(RecvStatus::Timeout, "timed out");
        }
    }

    // One receive buffer per thread: a message never needs more, and no
    // allocation happens per message. A thread that receives after its
    // thread-local objects were destroyed (an exit handler that closes
    // connections runs after the exiting thread's) gets a buffer of its own
    // for the call.
    std::vector<std::uint8_t> ownBuffer;
    std::uint8_t* buffer = ThreadBuffer::get();
    if (buffer == nullptr) {
        ownBuffer.resize(kMaxMessage + 1);
        buffer = ownBuffer.data();
    }
    iovec vector{buffer, kMaxMessage + 1};
    // Room for exactly one descriptor: the kernel installs no more than fit,
    // so a sender's extra ones never become ours (not even for a moment,
    // when they would count against our limit and their close could
    // linger); it flags the message MSG_CTRUNC instead, which refuses it
    // below. CMSG_SPACE would leave room for a second one on 64-bit
    // systems, hence the exact length.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_LEN(sizeof(int));

    ssize_t received = 0;
    do {
        received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | (timeoutMs >= 0 ? MSG_DONTWAIT : 0));
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return fail(RecvStatus::Timeout, "nothing to read");
        }
        if (errno == ECONNRESET) {
            return fail(RecvStatus::Eof, "connection reset");
        }
        return fail(RecvStatus::Error, "recvmsg failed");
    }
    if (received == 0 && message.msg_controllen == 0) {
        return fail(RecvStatus::Eof, "end of file");
    }

    // Collect the descriptor before any validation so that every path below
    // closes what arrived.
    int attached = -1;
    int extra = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            ++extra;
            continue;
        }
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        if (count != 1 || attached >= 0) {
            ++extra;
            continue;
        }
        std::memcpy(&attached, CMSG_DATA(c), sizeof(int));
    }
    if (extra > 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
        closeRights(message);
        return fail(RecvStatus::Malformed, "unexpected control data");
    }
    base::UniqueFd owned(attached);
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        return fail(RecvStatus::Malformed, "message too long");
    }
    if (static_cast<std::size_t>(received) < kHeaderSize) {
        return fail(RecvStatus::Malformed, "message shorter than its header");
    }
    Header header{};
    std::memcpy(&header, buffer, kHeaderSize);
    if (header.magic != kMagic || header.version != kVersion) {
        return fail(RecvStatus::Malformed, "bad magic or version");
    }
    if (header.bodySize != static_cast<std::size_t>(received) - kHeaderSize) {
        return fail(RecvStatus::Malformed, "body size does not match the header");
    }
    packet->header = header;
    packet->body.assign(buffer + kHeaderSize, buffer + received);
    packet->fd = std::move(owned);
    return RecvStatus::Ok;
}

int send(int fd, Kind kind, std::uint32_t seq, const std::vector<Part>& parts, int attachFd, int flags)
{
    std::size_t bodySize = 0;
    for (const Part& part : parts) {
        bodySize += part.size;
    }
    if (bodySize + kHeaderSize > kMaxMessage) {
        return EMSGSIZE;
    }
    Header header{kMagic, kVersion, static_cast<std::uint16_t>(kind), seq,
                  static_cast<std::uint32_t>(bodySize)};
    std::vector<iovec> vectors;
    vectors.reserve(parts.size() + 1);
    vectors.push_back({&header, kHeaderSize});
    for (const Part& part : parts) {
        if (part.size > 0) {
            vectors.push_back({const_cast<void*>(part.data), part.size});
        }
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (attachFd >= 0) {
        std::memset(control, 0, sizeof(control));
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &attachFd, sizeof(int));
    }
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno;
    }
    return 0;
}

void copyName(char* field, std::size_t fieldSize, const std::string& text)
{
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

std::string fieldText(const char* field, std::size_t fieldSize)
{
    std::size_t length = 0;
    while (length < fieldSize && field[length] != '\0') {
        ++length;
    }
    return std::string(field, length);
}

}  // namespace platform::iokit::wire
