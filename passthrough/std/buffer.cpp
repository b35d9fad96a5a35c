/*
 * Implements a growable byte buffer whose storage follows its `size` property. Setting the size
 * with its second argument true leads through `EvtSet` to `size_changed`, which swaps the block
 * behind `data`; construction and moves write the two values without that path. Assignment and
 * appending build on this: they resize first, then copy into the new block. Pointers taken from
 * `bytes()` therefore go stale once the length changes.
 */
#include "passthrough/std/buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace BrimlowStd {

unsigned long CRwPropertySize::EvtSet(unsigned long old_size, unsigned long new_size)
{
    // An unchanged size keeps the current block, so pointers into it stay valid.
    if (new_size == old_size) {
        return new_size;
    }
    // The reference form of the cast throws `std::bad_cast` if the owner is not a `CBuffer`.
    dynamic_cast<CBuffer&>(owner).size_changed(old_size, new_size);
    return new_size;
}

CBuffer::CBuffer(unsigned long size_bytes, const void* src, unsigned long offset)
    : data(*this, nullptr), size(*this, offset + size_bytes)
{
    init(size_bytes, src, offset);
}

// Allocates offset + size_bytes and copies `src` behind the gap: offset 4 with 3 bytes gives a
// block of 7, with the data at 4 to 6. Bytes 0 to 3 are left uninitialised, as is the whole block
// when `src` is null. The caller must already have given `size` the same total, and any earlier
// block is not freed here.
void CBuffer::init(unsigned long size_bytes, const void* src, unsigned long offset)
{
    const unsigned long total = offset + size_bytes;
    if (total == 0) {
        return;
    }
    auto* p = new unsigned char[total];
    if (size_bytes > 0 && src != nullptr) {
        std::memcpy(p + offset, src, size_bytes);
    }
    std::lock_guard<std::mutex> lock(data.mutex);
    data.value = p;
}

template <class C>
void CBuffer::construct_from(const C& c, unsigned long offset)
{
    try {
        // Deques and lists are not contiguous, so the bytes are gathered in a vector that `init`
        // can copy in one go.
        std::vector<unsigned char> temp(c.begin(), c.end());
        // Passing false records the length without the resize path, leaving `init` to make the
        // only allocation.
        size.set(offset + temp.size(), false);
        init(temp.size(), temp.data(), offset);
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        throw std::runtime_error(errstr("unknown exception", "CBuffer", __LINE__, BRIMLOW_FILE));
    }
}

CBuffer::CBuffer(const std_deque<unsigned char>& c, unsigned long offset)
    : data(*this, nullptr), size(*this, 0)
{
    construct_from(c, offset);
}

CBuffer::CBuffer(const std_vector<unsigned char>& c, unsigned long offset)
    : data(*this, nullptr), size(*this, 0)
{
    construct_from(c, offset);
}

CBuffer::CBuffer(const std_list<unsigned char>& c, unsigned long offset)
    : data(*this, nullptr), size(*this, 0)
{
    construct_from(c, offset);
}

CBuffer::CBuffer(CBuffer& other, unsigned long offset)
    : data(*this, nullptr), size(*this, offset + other.length())
{
    init(other.length(), other.bytes(), offset);
}

CBuffer::CBuffer(CBuffer&& other) noexcept : data(*this, nullptr), size(*this, 0)
{
    // Both mutexes of the source are held so that its pointer and length leave as a pair; the
    // source ends up empty.
    std::scoped_lock lock(other.data.mutex, other.size.mutex);
    data.value = other.data.value;
    size.value = other.size.value;
    other.data.value = nullptr;
    other.size.value = 0;
}

CBuffer::~CBuffer()
{
    close_and_wait();
    delete[] static_cast<unsigned char*>(data.value);
    data.value = nullptr;
}

// Moves the contents to a block of the new size, keeping the common prefix. Growing from 4 to 6
// copies 4 bytes and leaves the last 2 uninitialised; a new size of 0 leaves a null pointer.
void CBuffer::size_changed(unsigned long old_size, unsigned long new_size)
{
    auto* old_p = static_cast<unsigned char*>(data.get(false));
    unsigned char* new_p = nullptr;
    if (new_size > 0) {
        // Allocated before the old block is freed, so a failed allocation leaves the old contents
        // in place.
        new_p = new unsigned char[new_size];
        if (old_size > 0 && old_p != nullptr) {
            std::memcpy(new_p, old_p, std::min(old_size, new_size));
        }
    }
    if (old_size > 0 && old_p != nullptr) {
        delete[] old_p;
    }
    data.set(new_p, false);
}

// `src` must not point into this buffer, because a change of length frees the old block before the
// copy. A null `src` only resizes, leaving new contents uninitialised.
void CBuffer::set(const void* src, unsigned long n)
{
    if (length() != n) {
        if (length() > 0) {
            // Dropping to 0 first spares `size_changed` from copying old bytes that are about to
            // be overwritten.
            size.set(0, true);
        }
        if (n == 0) {
            return;
        }
        size.set(n, true);
    }
    if (src != nullptr && n > 0) {
        std::memcpy(bytes(), src, n);
    }
}

void CBuffer::Clear()
{
    if (length() > 0) {
        std::memset(bytes(), 0, length());
    }
}

bool CBuffer::equal(CBuffer& other)
{
    if (length() != other.length()) {
        return false;
    }
    // The length test comes first so that `memcmp` is not handed the null pointers of empty
    // buffers.
    return length() == 0 || std::memcmp(bytes(), other.bytes(), length()) == 0;
}

// With length 3 and k = 2, the resize carries 3 bytes into a block of 5 and the copy fills
// positions 3 and 4. `src` must lie outside this buffer, since the resize frees the old block.
void CBuffer::append(const unsigned char* src, unsigned long k)
{
    if (k == 0) {
        return;
    }
    const unsigned long old_length = size.get(true);
    size.set(old_length + k, true);
    std::memcpy(bytes() + old_length, src, k);
}

CBuffer::operator std_deque<unsigned char>()
{
    std_deque<unsigned char> c;
    c.insert(c.end(), bytes(), bytes() + length());
    return c;
}

CBuffer::operator std_vector<unsigned char>()
{
    std_vector<unsigned char> c;
    c.insert(c.end(), bytes(), bytes() + length());
    return c;
}

CBuffer::operator std_list<unsigned char>()
{
    std_list<unsigned char> c;
    c.insert(c.end(), bytes(), bytes() + length());
    return c;
}

CBuffer& CBuffer::operator<<(CBuffer& other)
{
    if (&other == this) {
        // Appending a buffer to itself needs a copy, as growing would free the bytes being read.
        // The result is the contents twice over.
        const std::vector<unsigned char> copy(bytes(), bytes() + length());
        append(copy.data(), copy.size());
        return *this;
    }
    append(other.bytes(), other.length());
    return *this;
}

CBuffer& CBuffer::operator<<(const std_deque<unsigned char>& c)
{
    const std::vector<unsigned char> copy(c.begin(), c.end());
    append(copy.data(), copy.size());
    return *this;
}

CBuffer& CBuffer::operator<<(const std_vector<unsigned char>& c)
{
    append(c.data(), c.size());
    return *this;
}

CBuffer& CBuffer::operator<<(const std_list<unsigned char>& c)
{
    const std::vector<unsigned char> copy(c.begin(), c.end());
    append(copy.data(), copy.size());
    return *this;
}

CBuffer& CBuffer::operator<<(unsigned char b)
{
    append(&b, 1);
    return *this;
}

CBuffer& CBuffer::operator>>(CBuffer& dest)
{
    dest << *this;
    return dest;
}

// Adds the bytes to the end of `c` and returns a buffer of the whole container: {1, 2} receiving
// {3} returns {1, 2, 3}. This buffer is unchanged.
template <class C>
CBuffer CBuffer::append_to(C& c)
{
    for (unsigned long i = 0; i < length(); ++i) {
        c += bytes()[i];
    }
    return CBuffer(c, 0);
}

CBuffer CBuffer::operator>>(std_deque<unsigned char>& c)
{
    return append_to(c);
}

CBuffer CBuffer::operator>>(std_vector<unsigned char>& c)
{
    return append_to(c);
}

CBuffer CBuffer::operator>>(std_list<unsigned char>& c)
{
    return append_to(c);
}

// Overwrites `length()` bytes at `p` and returns what stood there before, so `p` must be readable
// as well as writable for that length.
CBuffer CBuffer::operator>>(void* p)
{
    CBuffer before(length(), p, 0);
    if (length() > 0) {
        std::memcpy(p, bytes(), length());
    }
    return before;
}

template <class C>
void CBuffer::assign_from(const C& c)
{
    try {
        const std::vector<unsigned char> temp(c.begin(), c.end());
        set(temp.data(), temp.size());
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        // Standard exceptions pass through unchanged; anything else is turned into a
        // `runtime_error`, so callers need to catch only `std::exception`.
        throw std::runtime_error(errstr("unknown exception", "operator=", __LINE__, BRIMLOW_FILE));
    }
}

CBuffer& CBuffer::operator=(const std_deque<unsigned char>& c)
{
    assign_from(c);
    return *this;
}

CBuffer& CBuffer::operator=(const std_vector<unsigned char>& c)
{
    assign_from(c);
    return *this;
}

CBuffer& CBuffer::operator=(const std_list<unsigned char>& c)
{
    assign_from(c);
    return *this;
}

CBuffer& CBuffer::operator=(CBuffer& other)
{
    if (&other != this) {
        set(other.bytes(), other.length());
    }
    return *this;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept
{
    // Besides sparing the contents, this check keeps the lock below from taking the same mutexes
    // twice.
    if (&other == this) {
        return *this;
    }
    unsigned char* own = nullptr;
    {
        // `scoped_lock` acquires all four without deadlock, even when two threads move between the
        // same buffers in opposite directions.
        std::scoped_lock lock(data.mutex, size.mutex, other.data.mutex, other.size.mutex);
        own = static_cast<unsigned char*>(data.value);
        data.value = other.data.value;
        size.value = other.size.value;
        other.data.value = nullptr;
        other.size.value = 0;
    }
    // The old block is already detached from `data`, so it can be freed after the locks are
    // released.
    delete[] own;
    return *this;
}

CBuffer& CBuffer::operator=(unsigned char b)
{
    // A buffer already one byte long is overwritten in place; any other length is resized by way
    // of 0, as in `set`.
    if (length() != 1) {
        if (length() > 0) {
            size.set(0, true);
        }
        size.set(1, true);
    }
    bytes()[0] = b;
    return *this;
}

bool CBuffer::operator==(const std_deque<unsigned char>& c)
{
    // The container is copied into a temporary buffer so that `equal` can compare two contiguous
    // blocks.
    CBuffer temp(c, 0);
    return equal(temp);
}

bool CBuffer::operator==(const std_vector<unsigned char>& c)
{
    CBuffer temp(c, 0);
    return equal(temp);
}

bool CBuffer::operator==(const std_list<unsigned char>& c)
{
    CBuffer temp(c, 0);
    return equal(temp);
}

}  // namespace BrimlowStd
