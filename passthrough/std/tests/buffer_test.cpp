/*
 * Checks how CBuffer owns, copies, appends, moves and compares a run of bytes. The tests build
 * buffers from small byte lists through deque_of and read them back through contents, so expected
 * values can be written as plain lists. Several also look at data.get(false) to see whether memory
 * was kept, replaced or released.
 */
#include "passthrough/std/buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using BrimlowStd::CBuffer;
using Bytes = std::vector<unsigned char>;

Bytes contents(CBuffer& b)
{
    return Bytes(b.bytes(), b.bytes() + b.length());
}

std_deque<unsigned char> deque_of(Bytes v)
{
    std_deque<unsigned char> d;
    d.insert(d.end(), v.begin(), v.end());
    return d;
}

TEST(BrimlowBuffer, ConstructionLengthsAndOffsets)
{
    const unsigned char src[4] = {9, 8, 7, 6};
    CBuffer none(0, src, 0);
    EXPECT_EQ(none.length(), 0u);
    EXPECT_EQ(none.data.get(false), nullptr);

    // The last argument is a gap in front of the copied bytes: 2 + 4 gives length 6. The content
    // of the gap is not asserted.
    CBuffer offset(4, src, 2);
    ASSERT_EQ(offset.length(), 6u);
    EXPECT_EQ(Bytes(offset.bytes() + 2, offset.bytes() + 6), (Bytes{9, 8, 7, 6}));

    CBuffer from_deque(deque_of({1, 2, 3}), 1);
    ASSERT_EQ(from_deque.length(), 4u);
    EXPECT_EQ(Bytes(from_deque.bytes() + 1, from_deque.bytes() + 4), (Bytes{1, 2, 3}));

    CBuffer copy(offset, 0);
    EXPECT_TRUE(copy == offset);
}

TEST(BrimlowBuffer, SetCopiesReallocatesAndFrees)
{
    const unsigned char a[3] = {1, 2, 3};
    const unsigned char b[3] = {4, 5, 6};
    CBuffer buf;
    buf.set(nullptr, 3);
    EXPECT_EQ(buf.length(), 3u);
    buf.set(a, 3);
    void* before = buf.data.get(false);
    buf.set(b, 3);  // same length: copy only
    EXPECT_EQ(buf.data.get(false), before);
    EXPECT_EQ(contents(buf), (Bytes{4, 5, 6}));
    // A length of zero releases the memory even though the source pointer is valid.
    buf.set(a, 0);
    EXPECT_EQ(buf.length(), 0u);
    EXPECT_EQ(buf.data.get(false), nullptr);
}

TEST(BrimlowBuffer, AppendOperators)
{
    CBuffer buf(deque_of({1, 2}));
    buf << std_deque<unsigned char>();
    CBuffer empty;
    buf << empty;
    EXPECT_EQ(contents(buf), (Bytes{1, 2}));
    buf << static_cast<unsigned char>(7);
    EXPECT_EQ(contents(buf), (Bytes{1, 2, 7}));

    std_vector<unsigned char> v;
    v.push_back(8);
    buf << v;
    std_list<unsigned char> l;
    l.push_back(9);
    buf << l;
    EXPECT_EQ(contents(buf), (Bytes{1, 2, 7, 8, 9}));

    CBuffer dest(deque_of({0}));
    // The bytes go behind what dest already holds, so its 0 stays first.
    buf >> dest;
    EXPECT_EQ(contents(dest), (Bytes{0, 1, 2, 7, 8, 9}));
}

TEST(BrimlowBuffer, ShiftIntoContainersAndMemory)
{
    CBuffer empty;
    std_deque<unsigned char> d = deque_of({5});
    // The result is the deque's bytes followed by the buffer's, and d itself keeps its single 5,
    // which the next shift relies on.
    CBuffer unchanged = empty >> d;
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(contents(unchanged), (Bytes{5}));

    CBuffer buf(deque_of({1, 2, 3}));
    CBuffer after = buf >> d;
    EXPECT_EQ(contents(after), (Bytes{5, 1, 2, 3}));

    unsigned char target[3] = {7, 7, 7};
    // The cast selects the raw memory form. It gets no length for the target, so the array must
    // hold at least buf.length() bytes; the overwritten bytes come back as the result.
    CBuffer old = buf >> static_cast<void*>(target);
    EXPECT_EQ(Bytes(target, target + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(contents(old), (Bytes{7, 7, 7}));
}

TEST(BrimlowBuffer, MoveLeavesSourceEmpty)
{
    CBuffer b1;
    CBuffer b2(deque_of({1, 2, 3}));
    // Reading b2 afterwards is intended: a moved-from buffer must report length 0 and a null
    // pointer.
    b1 = std::move(b2);
    EXPECT_EQ(contents(b1), (Bytes{1, 2, 3}));
    EXPECT_EQ(b2.length(), 0u);
    EXPECT_EQ(b2.data.get(false), nullptr);
    CBuffer b3(std::move(b1));
    EXPECT_EQ(b3.length(), 3u);
    EXPECT_EQ(b1.length(), 0u);
}

TEST(BrimlowBuffer, ComparisonsAndConversions)
{
    CBuffer buf(deque_of({1, 2, 3}));
    EXPECT_TRUE(buf == deque_of({1, 2, 3}));
    EXPECT_TRUE(buf != deque_of({1, 2}));
    EXPECT_TRUE(buf != deque_of({1, 2, 4}));
    const std_vector<unsigned char> v = buf;
    EXPECT_EQ(Bytes(v.begin(), v.end()), (Bytes{1, 2, 3}));
    CBuffer a, b;
    EXPECT_TRUE(a == b);
    buf = static_cast<unsigned char>(4);
    EXPECT_EQ(contents(buf), (Bytes{4}));
    buf = deque_of({6, 6});
    EXPECT_EQ(contents(buf), (Bytes{6, 6}));
    CBuffer other(deque_of({1}));
    buf = other;
    EXPECT_TRUE(buf == other);
    buf.Clear();
    // Clear zeroes the bytes but keeps the length, here the 1 taken over from other.
    EXPECT_EQ(contents(buf), (Bytes{0}));
}

TEST(BrimlowBuffer, SizePropertyReallocatesKeepingHead)
{
    CBuffer buf(deque_of({1, 2, 3, 4}));
    // Setting the size property with true resizes the buffer itself: 4 to 2 keeps the first two
    // bytes, and 0 releases the memory.
    buf.size.set(2, true);
    EXPECT_EQ(contents(buf), (Bytes{1, 2}));
    buf.size.set(0, true);
    EXPECT_EQ(buf.data.get(false), nullptr);
}

}  // namespace
