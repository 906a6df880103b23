#pragma once
// An owned, ordered collection whose item class is fixed by its type: items are created by
// add(), kept in the order of adding and freed with the collection.
#include "errors.h"

#include <memory>
#include <vector>

namespace rtl {

template <class Item>
class TCollection {
public:
    TCollection() = default;
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;
    virtual ~TCollection() = default;

    // Appends a new item in its initial state and returns it; the collection owns it.
    Item* Add()
    {
        items_.push_back(std::make_unique<Item>());
        return items_.back().get();
    }

    int Count() const { return static_cast<int>(items_.size()); }

    // The item at position i, from 0; EListError outside 0 to Count() - 1.
    Item* Items(int i) const
    {
        if (i < 0 || i >= Count())
            throw EListError(QStringLiteral("List index out of bounds (%1)").arg(i));
        return items_[static_cast<size_t>(i)].get();
    }

    // Frees every item.
    void Clear() { items_.clear(); }

private:
    std::vector<std::unique_ptr<Item>> items_;
};

} // namespace rtl
