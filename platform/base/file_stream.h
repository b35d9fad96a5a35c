// API: ready
#pragma once
// File streams whose descriptor is close-on-exec from the moment it exists.
// std::ifstream/std::ofstream open without O_CLOEXEC, so a program started
// by another thread while one is open would inherit the file. These open
// with open(2) and O_CLOEXEC and read and write through a stdio_filebuf
// over that descriptor; otherwise they are used as the standard ones are
// (is_open, open, close, the stream operations, seeking), with the same
// open modes. A failed open leaves errno as open(2) set it.
//
// Thread model: like the standard streams; one owner at a time.

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

namespace platform::base {

namespace detail {

// open(2) flags for a stream open mode, as std::filebuf reads them
// (binary changes nothing on Linux; ate is a seek after the open). -1 for
// a combination std::filebuf refuses too.
inline int openFlagsFor(std::ios_base::openmode mode)
{
    using std::ios_base;
    const ios_base::openmode kind = mode & (ios_base::in | ios_base::out | ios_base::trunc | ios_base::app);
    if (kind == ios_base::in) {
        return O_RDONLY;
    }
    if (kind == ios_base::out || kind == (ios_base::out | ios_base::trunc)) {
        return O_WRONLY | O_CREAT | O_TRUNC;
    }
    if (kind == ios_base::app || kind == (ios_base::out | ios_base::app)) {
        return O_WRONLY | O_CREAT | O_APPEND;
    }
    if (kind == (ios_base::in | ios_base::out)) {
        return O_RDWR;
    }
    if (kind == (ios_base::in | ios_base::out | ios_base::trunc)) {
        return O_RDWR | O_CREAT | O_TRUNC;
    }
    if (kind == (ios_base::in | ios_base::app) || kind == (ios_base::in | ios_base::out | ios_base::app)) {
        return O_RDWR | O_CREAT | O_APPEND;
    }
    return -1;
}

using FileBuffer = __gnu_cxx::stdio_filebuf<char>;

// The buffer of a newly opened file, or null with errno set.
inline std::unique_ptr<FileBuffer> openBuffer(const std::filesystem::path& path, std::ios_base::openmode mode)
{
    const int flags = openFlagsFor(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    // The buffer owns the descriptor from here (fdopen) and closes it.
    auto buffer = std::make_unique<FileBuffer>(fd, mode & ~std::ios_base::ate);
    if (!buffer->is_open()) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    if ((mode & std::ios_base::ate) != 0 &&
        buffer->pubseekoff(0, std::ios_base::end, mode) == std::streampos(std::streamoff(-1))) {
        const int saved = errno;
        buffer.reset();
        errno = saved;
        return nullptr;
    }
    return buffer;
}

// The stream part shared by both directions: Stream is std::istream or
// std::ostream; `kDefault` is added to every open mode, as the standard
// stream of that direction does.
template <class Stream, std::ios_base::openmode kDefault>
class FileStream : public Stream {
public:
    FileStream() : Stream(nullptr) { this->rdbuf(buffer_.get()); }
    explicit FileStream(const std::filesystem::path& path, std::ios_base::openmode mode = kDefault)
        : FileStream()
    {
        open(path, mode);
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    bool is_open() const { return buffer_->is_open(); }

    // As std::ifstream::open: failbit when already open or the open fails,
    // a cleared state when it succeeds.
    void open(const std::filesystem::path& path, std::ios_base::openmode mode = kDefault)
    {
        if (is_open()) {
            this->setstate(std::ios_base::failbit);
            return;
        }
        auto opened = openBuffer(path, mode | kDefault);
        if (!opened) {
            this->setstate(std::ios_base::failbit);
            return;
        }
        buffer_ = std::move(opened);
        this->rdbuf(buffer_.get());  // also clears the state
    }

    // Flushes and closes; failbit when it was not open or that failed.
    void close()
    {
        if (buffer_->close() == nullptr) {
            this->setstate(std::ios_base::failbit);
        }
    }

    // The descriptor while open (for fsync and the like), or -1.
    int fd() { return is_open() ? buffer_->fd() : -1; }

private:
    // Never null, so that the stream always has a buffer (closed or open),
    // as a standard file stream does.
    std::unique_ptr<FileBuffer> buffer_ = std::make_unique<FileBuffer>();
};

}  // namespace detail

// In place of std::ifstream.
using InputFile = detail::FileStream<std::istream, std::ios_base::in>;
// In place of std::ofstream.
using OutputFile = detail::FileStream<std::ostream, std::ios_base::out>;

}  // namespace platform::base
