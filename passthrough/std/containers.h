/*
 * Builds three sequence classes on std::deque, std::vector and std::list whose operators come down
 * to a few shared linear scans. Adding goes through a private step that tests for a full
 * container, then for a duplicate, before it inserts; removing takes out at most one equal element
 * per value given. Binary + and - work on a copy and leave both operands as they were. Inheritance
 * is public, so standard members such as push_back stay callable and bypass these rules.
 */
#pragma once
// Standard sequences with a set-like interface: assignment, comparison, +=,
// -=, + and - against a container of the same type or a single element.
//
// Two per-object flags change adding and removing:
// - `unique`: an element equal to one already held is not added;
// - `lifo`: a removal takes the most recently added equal element.
// The flags belong to the object from its making: no assignment or operator
// changes them. Elements compare with `==` (shared pointers by address).
//
// Not thread-safe: owners guard every access with a mutex of their own.

#include <algorithm>
#include <deque>
#include <list>
#include <vector>

namespace brimlow_containers {

// Searches from the front and stops at the first match. It runs for each element added under
// `unique`, so filling such a container with n distinct elements takes on the order of n * n
// comparisons.
template <class Seq, class T>
bool holds(const Seq& seq, const T& v)
{
    for (const auto& e : seq) {
        if (e == v) {
            return true;
        }
    }
    return false;
}

// Removes the first element equal to v, counted from the front.
template <class Seq, class T>
void remove_first(Seq& seq, const T& v)
{
    for (auto it = seq.begin(); it != seq.end(); ++it) {
        if (*it == v) {
            // The erase invalidates the iterator, and v may refer to the erased element itself, so
            // neither is used after it.
            seq.erase(it);
            return;
        }
    }
}

// Removes the last element equal to v, searching from the back.
template <class Seq, class T>
void remove_last(Seq& seq, const T& v)
{
    // The iterator steps back before it is read because end() refers to no element; an empty
    // sequence never enters the loop. Removing 1 from {1, 2, 1} leaves {1, 2} here, where
    // remove_first would leave {2, 1}.
    for (auto it = seq.end(); it != seq.begin();) {
        --it;
        if (*it == v) {
            seq.erase(it);
            return;
        }
    }
}

template <class Seq>
bool same_elements(const Seq& a, const Seq& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    auto ia = a.begin();
    auto ib = b.begin();
    // Equal sizes let ib advance with ia without an end test of its own. Order counts: {1, 2} and
    // {2, 1} are unequal.
    for (; ia != a.end(); ++ia, ++ib) {
        if (!(*ia == *ib)) {
            return false;
        }
    }
    return true;
}

// The binary operators of the containers below: `+=` or `-=` applied to a
// copy of `a`, which keeps a's flags.
template <class C, class V>
C added(const C& a, const V& v)
{
    C r(a);
    r += v;
    return r;
}

template <class C, class V>
C removed(const C& a, const V& v)
{
    C r(a);
    r -= v;
    return r;
}

}  // namespace brimlow_containers

template <class T>
class std_deque : public std::deque<T> {
public:
    using Base = std::deque<T>;

    std_deque() = default;
    // The flags come as unique, lifo here but as lifo, unique in std_list. Both are plain bools,
    // so swapped arguments compile without an error.
    std_deque(bool unique_flag, bool lifo_flag) : unique(unique_flag), lifo(lifo_flag) {}
    // Declaring this copy constructor suppresses the implicit move constructor, so construction
    // from a temporary copies the elements too.
    std_deque(const std_deque& o) : Base(o), unique(o.unique), lifo(o.lifo) {}
    // Virtual for deletion through a std_deque pointer. The standard base has no virtual
    // destructor, so an object must not be deleted through a pointer to Base.
    virtual ~std_deque() = default;

    virtual std_deque& operator=(const std_deque& o)
    {
        assign_from(o);
        return *this;
    }
    // Same result as the copy assignment; the source keeps its elements.
    virtual std_deque& operator=(std_deque&& o) noexcept
    {
        assign_from(o);
        return *this;
    }
    // Taking v by value lets one of the container's own elements be assigned: the copy outlives
    // the clear() that destroys the original.
    virtual std_deque& operator=(T v)
    {
        Base::clear();
        Base::push_back(v);
        return *this;
    }
    virtual bool operator==(const std_deque& o) const { return equal(o); }
    // The size test comes first because front() is undefined on an empty container; an empty one
    // equals no single element.
    virtual bool operator==(const T& v) const { return Base::size() == 1 && Base::front() == v; }
    virtual bool operator!=(const std_deque& o) const { return !equal(o); }
    virtual bool operator!=(const T& v) const { return !(*this == v); }
    virtual std_deque& operator+=(const std_deque& o)
    {
        add(o);
        return *this;
    }
    virtual std_deque& operator+=(const T& v)
    {
        add_one(v);
        return *this;
    }
    virtual std_deque& operator-=(const std_deque& o)
    {
        erase_of(o);
        return *this;
    }
    virtual std_deque& operator-=(const T& v)
    {
        erase_one(v);
        return *this;
    }
    virtual std_deque operator+(const std_deque& o) const { return brimlow_containers::added(*this, o); }
    virtual std_deque operator+(const T& v) const { return brimlow_containers::added(*this, v); }
    virtual std_deque operator-(const std_deque& o) const { return brimlow_containers::removed(*this, o); }
    virtual std_deque operator-(const T& v) const { return brimlow_containers::removed(*this, v); }

    // Stops at the first element that finds the container full; those added before it stay.
    void add(const std_deque& o)
    {
        for (const auto& e : o) {
            if (!add_one(e)) {
                return;
            }
        }
    }
    // Each element of o takes out at most one equal element: {1, 1, 2} less {1} leaves {1, 2}, and
    // less {1, 1} leaves {2}. Values not held are passed over.
    void erase_of(const std_deque& o)
    {
        for (const auto& e : o) {
            erase_one(e);
        }
    }
    bool equal(const std_deque& o) const { return brimlow_containers::same_elements<Base>(*this, o); }

    bool unique = false;
    bool lifo = false;

private:
    // False when the container is full (max_size) and adding must stop.
    bool add_one(const T& v)
    {
        if (Base::size() >= Base::max_size()) {
            return false;
        }
        if (unique && brimlow_containers::holds(*this, v)) {
            // A skipped duplicate still reports true, so that add goes on to the elements after
            // it.
            return true;
        }
        Base::push_back(v);
        return true;
    }
    void erase_one(const T& v)
    {
        // New elements go to the back whatever the flag, so lifo takes effect here, through the
        // end at which the search starts. Removing 5 from {5, 7, 5} leaves {5, 7} with lifo and
        // {7, 5} without.
        if (lifo) {
            brimlow_containers::remove_last(static_cast<Base&>(*this), v);
        } else {
            brimlow_containers::remove_first(static_cast<Base&>(*this), v);
        }
    }
    void assign_from(const std_deque& o)
    {
        if (&o == this) {
            return;
        }
        // Only a unique target with a source not marked unique needs filtering; a source marked
        // unique is taken to hold no duplicates and is copied whole. {3, 1, 3, 2} arrives as {3,
        // 1, 2}, since the first of equal elements stays.
        if (unique && !o.unique) {
            Base::clear();
            for (const auto& e : o) {
                if (!brimlow_containers::holds(*this, e)) {
                    Base::push_back(e);
                }
            }
            return;
        }
        // The base assignment copies elements only, which leaves this object's flags as they were.
        Base::operator=(static_cast<const Base&>(o));
    }
};

// Follows the deque's rules without a lifo flag: additions go to the back, and a removal takes the
// equal element nearest the front.
template <class T>
class std_vector : public std::vector<T> {
public:
    using Base = std::vector<T>;

    std_vector() = default;
    explicit std_vector(bool unique_flag) : unique(unique_flag) {}
    std_vector(const std_vector& o) : Base(o), unique(o.unique) {}
    virtual ~std_vector() = default;

    virtual std_vector& operator=(const std_vector& o)
    {
        assign_from(o);
        return *this;
    }
    virtual std_vector& operator=(std_vector&& o) noexcept
    {
        assign_from(o);
        return *this;
    }
    virtual std_vector& operator=(T v)
    {
        Base::clear();
        Base::push_back(v);
        return *this;
    }
    virtual bool operator==(const std_vector& o) const { return equal(o); }
    virtual bool operator==(const T& v) const { return Base::size() == 1 && Base::front() == v; }
    virtual bool operator!=(const std_vector& o) const { return !equal(o); }
    virtual bool operator!=(const T& v) const { return !(*this == v); }
    virtual std_vector& operator+=(const std_vector& o)
    {
        add(o);
        return *this;
    }
    virtual std_vector& operator+=(const T& v)
    {
        add_one(v);
        return *this;
    }
    virtual std_vector& operator-=(const std_vector& o)
    {
        for (const auto& e : o) {
            brimlow_containers::remove_first(static_cast<Base&>(*this), e);
        }
        return *this;
    }
    virtual std_vector& operator-=(const T& v)
    {
        // Erasing shifts every later element down by one place, so removal near the front of a
        // long vector is the costly case.
        brimlow_containers::remove_first(static_cast<Base&>(*this), v);
        return *this;
    }
    virtual std_vector operator+(const std_vector& o) const { return brimlow_containers::added(*this, o); }
    virtual std_vector operator+(const T& v) const { return brimlow_containers::added(*this, v); }
    virtual std_vector operator-(const std_vector& o) const { return brimlow_containers::removed(*this, o); }
    virtual std_vector operator-(const T& v) const { return brimlow_containers::removed(*this, v); }

    void add(const std_vector& o)
    {
        for (const auto& e : o) {
            if (!add_one(e)) {
                return;
            }
        }
    }
    bool equal(const std_vector& o) const { return brimlow_containers::same_elements<Base>(*this, o); }

    bool unique = false;

private:
    // Returns false only when the vector is full; a duplicate refused under `unique` counts as
    // dealt with.
    bool add_one(const T& v)
    {
        if (Base::size() >= Base::max_size()) {
            return false;
        }
        if (unique && brimlow_containers::holds(*this, v)) {
            return true;
        }
        Base::push_back(v);
        return true;
    }
    void assign_from(const std_vector& o)
    {
        if (&o == this) {
            return;
        }
        // A whole copy could bring in duplicates that `unique` rules out, so the elements are
        // filtered one by one: {4, 4, 9} is stored as {4, 9}.
        if (unique && !o.unique) {
            Base::clear();
            for (const auto& e : o) {
                if (!brimlow_containers::holds(*this, e)) {
                    Base::push_back(e);
                }
            }
            return;
        }
        Base::operator=(static_cast<const Base&>(o));
    }
};

// Differs from the deque in where lifo acts: here the flag chooses the end at which an element is
// inserted, and a removal searches from the front in either case.
template <class T>
class std_list : public std::list<T> {
public:
    using Base = std::list<T>;

    std_list() = default;
    std_list(bool lifo_flag, bool unique_flag) : lifo(lifo_flag), unique(unique_flag) {}
    std_list(const std_list& o) : Base(o), lifo(o.lifo), unique(o.unique) {}
    virtual ~std_list() = default;

    virtual std_list& operator=(const std_list& o)
    {
        assign_from(o);
        return *this;
    }
    // The source is const even as an rvalue, so its elements are copied.
    virtual std_list& operator=(const std_list&& o) noexcept
    {
        assign_from(o);
        return *this;
    }
    virtual std_list& operator=(T v)
    {
        Base::clear();
        Base::push_back(v);
        return *this;
    }
    // Lists whose lifo flags differ hold their elements in opposite orders
    // of addition, so they are unequal whatever they hold.
    virtual bool operator==(const std_list& o) const
    {
        return lifo == o.lifo && brimlow_containers::same_elements<Base>(*this, o);
    }
    virtual bool operator==(const T& v) const { return Base::size() == 1 && Base::front() == v; }
    // Goes through ==, so differing lifo flags make two lists unequal here as well.
    virtual bool operator!=(const std_list& o) const { return !(*this == o); }
    virtual bool operator!=(const T& v) const { return !(*this == v); }
    virtual std_list& operator+=(const std_list& o)
    {
        // A lifo list pushes each element to the front in turn, so adding {1, 2} to {9} gives {2,
        // 1, 9}; without lifo the result is {9, 1, 2}.
        for (const auto& e : o) {
            if (!add_one(e)) {
                break;
            }
        }
        return *this;
    }
    virtual std_list& operator+=(const T& v)
    {
        add_one(v);
        return *this;
    }
    virtual std_list& operator-=(const std_list& o)
    {
        for (const auto& e : o) {
            brimlow_containers::remove_first(static_cast<Base&>(*this), e);
        }
        return *this;
    }
    virtual std_list& operator-=(const T& v)
    {
        // Needs no test of lifo: insert_by_rule puts the newest element of a lifo list at the
        // front, so the first match is the one added last.
        brimlow_containers::remove_first(static_cast<Base&>(*this), v);
        return *this;
    }
    virtual std_list operator+(const std_list& o) const { return brimlow_containers::added(*this, o); }
    virtual std_list operator+(const T& v) const { return brimlow_containers::added(*this, v); }
    virtual std_list operator-(const std_list& o) const { return brimlow_containers::removed(*this, o); }
    virtual std_list operator-(const T& v) const { return brimlow_containers::removed(*this, v); }

    bool lifo = false;
    bool unique = false;

private:
    bool add_one(const T& v)
    {
        if (Base::size() >= Base::max_size()) {
            return false;
        }
        if (unique && brimlow_containers::holds(*this, v)) {
            return true;
        }
        insert_by_rule(v);
        return true;
    }
    void insert_by_rule(const T& v)
    {
        if (lifo) {
            Base::push_front(v);
        } else {
            Base::push_back(v);
        }
    }
    void assign_from(const std_list& o)
    {
        if (&o == this) {
            return;
        }
        if (unique && !o.unique) {
            Base::clear();
            for (const auto& e : o) {
                if (!brimlow_containers::holds(*this, e)) {
                    // The source is walked front to back and inserted by this list's own rule, so
                    // a lifo list receives {1, 2, 1} as {2, 1}.
                    insert_by_rule(e);
                }
            }
            return;
        }
        // A whole copy keeps the source's element order, whatever the lifo flags of the two lists.
        Base::operator=(static_cast<const Base&>(o));
    }
};
