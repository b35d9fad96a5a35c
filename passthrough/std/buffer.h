#pragma once
// A heap byte array whose pointer and length are properties. Writing the
// size property (with its hook) reallocates the array to exactly that
// length; there is no spare capacity. Bytes no operation has written are
// uninitialised.
//
// Thread model: each property access takes that property's mutex only; a
// buffer is used by one thread at a time or under a lock of its user.

#include "passthrough/std/containers.h"
#include "passthrough/std/properties.h"

namespace BrimlowStd {

class CBuffer : public CPropertyOwner {
public:
    // Length offset + size; when size > 0 and src is not null, size bytes of
    // src are copied to position offset.
    explicit CBuffer(unsigned long size = 0, const void* src = nullptr, unsigned long offset = 0);
    explicit CBuffer(const std_deque<unsigned char>& c, unsigned long offset = 0);
    explicit CBuffer(const std_vector<unsigned char>& c, unsigned long offset = 0);
    explicit CBuffer(const std_list<unsigned char>& c, unsigned long offset = 0);
    CBuffer(CBuffer& other, unsigned long offset);
    CBuffer(const CBuffer& other) = delete;
    CBuffer(CBuffer&& other) noexcept;
    ~CBuffer() override;

    // Allocation step of the first constructor, for a buffer that owns no
    // array and whose `size` already holds offset + size.
    void init(unsigned long size, const void* src, unsigned long offset);

    // Length n, then n bytes copied from src (when src is not null).
    void set(const void* src, unsigned long n);
    // Every byte 0; the length stays.
    void Clear();
    // Reallocates from old_size to new_size bytes, keeping the common head.
    void size_changed(unsigned long old_size, unsigned long new_size);
    bool equal(CBuffer& other);

    operator std_deque<unsigned char>();
    operator std_vector<unsigned char>();
    operator std_list<unsigned char>();

    CBuffer& operator<<(CBuffer& other);
    CBuffer& operator<<(const std_deque<unsigned char>& c);
    CBuffer& operator<<(const std_vector<unsigned char>& c);
    CBuffer& operator<<(const std_list<unsigned char>& c);
    CBuffer& operator<<(unsigned char b);

    // Appends this buffer's bytes to `dest`; returns `dest`.
    CBuffer& operator>>(CBuffer& dest);
    // Appends each byte to the container; returns a buffer holding the
    // container's contents afterwards.
    CBuffer operator>>(std_deque<unsigned char>& c);
    CBuffer operator>>(std_vector<unsigned char>& c);
    CBuffer operator>>(std_list<unsigned char>& c);
    // Copies this buffer's bytes to p; returns a buffer holding the bytes
    // that stood at p before.
    CBuffer operator>>(void* p);

    CBuffer& operator=(const std_deque<unsigned char>& c);
    CBuffer& operator=(const std_vector<unsigned char>& c);
    CBuffer& operator=(const std_list<unsigned char>& c);
    CBuffer& operator=(CBuffer& other);
    CBuffer& operator=(CBuffer&& other) noexcept;
    CBuffer& operator=(unsigned char b);

    bool operator==(CBuffer& other) { return equal(other); }
    bool operator!=(CBuffer& other) { return !equal(other); }
    bool operator==(const std_deque<unsigned char>& c);
    bool operator!=(const std_deque<unsigned char>& c) { return !(*this == c); }
    bool operator==(const std_vector<unsigned char>& c);
    bool operator!=(const std_vector<unsigned char>& c) { return !(*this == c); }
    bool operator==(const std_list<unsigned char>& c);
    bool operator!=(const std_list<unsigned char>& c) { return !(*this == c); }

    unsigned char* bytes() { return static_cast<unsigned char*>(data.get(false)); }
    unsigned long length() { return size.get(false); }

    CRoPropertyPtr data;   // first byte, or null while nothing is allocated
    CRwPropertySize size;  // length in bytes

private:
    void append(const unsigned char* src, unsigned long k);
    template <class C>
    void construct_from(const C& c, unsigned long offset);
    template <class C>
    void assign_from(const C& c);
    template <class C>
    CBuffer append_to(C& c);
};

}  // namespace BrimlowStd
