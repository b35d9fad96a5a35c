// API: ready
#pragma once
// A read stream that tells its owner of every read that brought bytes,
// in front of the stream Beast's parsers read from: a server learns of a
// client's progress byte by byte although the parser asks for a whole head
// or body at once.
//
// Thread model: that of the stream it wraps; `onBytes` runs on the stream's
// executor, before the reader's own handler.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace platform::base {

template <class Stream, class OnBytes>
class ReadProgress {
public:
    using executor_type = typename Stream::executor_type;

    // `next` must outlive this object and every read through it.
    ReadProgress(Stream& next, OnBytes onBytes) : next_(next), onBytes_(std::move(onBytes)) {}

    executor_type get_executor() { return next_.get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
                next_.async_read_some(
                    into, boost::asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                                   boost::system::error_code error,
                                                                   std::size_t bytes) mutable {
                        if (bytes > 0) {
                            onBytes_(bytes);
                        }
                        std::move(handler)(error, bytes);
                    }));
            },
            token, buffers);
    }

private:
    Stream& next_;
    OnBytes onBytes_;
};

}  // namespace platform::base
