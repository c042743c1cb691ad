#include <gtest/gtest.h>

#include <cstring>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/array_iterable.hpp"
#include "provider/winrt/call.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt/windows/foundation/collections/collections.hpp"

namespace zx::skyfold::winrt {
namespace array_iterable_test {

using foundation::collections::IIterable;
using foundation::collections::IIterator;

constexpr std::string_view kItemProperty =
    "rc(Windows.Storage.Provider.StorageProviderItemProperty;{476cb558-730b-4188-b7b5-63b716ed476d})";

class ArrayIterable : public testing::RuntimeTest {
 protected:
  // An item property of the runtime, as the provider's lists hold them.
  void* NewProperty() {
    auto made = ActivateInstance("Windows.Storage.Provider.StorageProviderItemProperty");
    EXPECT_TRUE(made);
    return made.value_or(nullptr);
  }
};

TEST_F(ArrayIterable, ListOfThreeReadByTwosGivesTwoThenOneThenNone) {
  void* iterable = NewArrayIterable({ArrayItem::Object(NewProperty()), ArrayItem::Object(NewProperty()),
                                     ArrayItem::Object(NewProperty())},
                                    std::string(kItemProperty));
  auto it = IIterable(iterable).First();
  ASSERT_TRUE(it);
  for (std::size_t expected : {2u, 1u, 0u}) {
    auto got = it->GetMany(2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), expected);
    for (void* item : *got) {
      EXPECT_NE(item, nullptr);
      ReleaseIf(item);
    }
  }
  EXPECT_FALSE(it->GetHasCurrent().value());
  it->Release();
  IUnknown(iterable).Release();
}

TEST_F(ArrayIterable, IteratorsOfOneListReadOnTheirOwnAndCurrentPastTheEndWritesNothing) {
  void* iterable = NewArrayIterable({ArrayItem::Object(NewProperty()), ArrayItem::Object(NewProperty())},
                                    std::string(kItemProperty));
  auto first = IIterable(iterable).First();
  auto second = IIterable(iterable).First();
  ASSERT_TRUE(first && second);
  IUnknown(iterable).Release();  // the iterators keep the list
  for (const IIterator& it : {*first, *second}) {
    int seen = 0;
    while (it.GetHasCurrent().value()) {
      auto item = it.GetCurrent();
      ASSERT_TRUE(item);
      ReleaseIf(*item);
      ++seen;
      (void)it.MoveNext();
    }
    EXPECT_EQ(seen, 2);
    void* cell = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CallSlot(it.Raw(), 6, &cell), platform::com::E_BOUNDS);
    EXPECT_EQ(cell, reinterpret_cast<void*>(0x1));
    EXPECT_TRUE(it.GetMany(4).value().empty());
  }
  first->Release();
  second->Release();
}

TEST_F(ArrayIterable, IntegersTakeTheirWidthAndAnEmptyListHasNothing) {
  void* iterator = NewArrayIterator({ArrayItem::Integer<std::uint16_t>(0x0102), ArrayItem::Integer<std::int16_t>(-2),
                                     ArrayItem::Integer<std::uint16_t>(7)},
                                    "u2");
  std::uint16_t out[4] = {};
  std::uint32_t count = 0;
  ASSERT_EQ(CallSlot(iterator, 9, std::uint32_t{4}, static_cast<void*>(out), &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(out[0], 0x0102);
  EXPECT_EQ(out[1], 0xFFFE);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(out[3], 0);
  IUnknown(iterator).Release();

  void* empty = NewArrayIterable({}, std::string(kItemProperty));
  auto it = IIterable(empty).First();
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->GetHasCurrent().value());
  EXPECT_TRUE(it->GetMany(2).value().empty());
  it->Release();
  IUnknown(empty).Release();
}

TEST_F(ArrayIterable, AnswersItsIdIUnknownAndIInspectableOnly) {
  void* iterable = NewArrayIterable({}, std::string(kItemProperty));
  IUnknown list(iterable);
  for (const GUID& id :
       {platform::winrt::IID_IIterable_StorageProviderItemProperty, iunknown::IID_IUnknown, iunknown::IID_IInspectable}) {
    auto answered = list.QueryInterface(id);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, iterable);
    ReleaseIf(*answered);
  }
  auto iterator_id = list.QueryInterface(platform::winrt::IID_IIterator_StorageProviderItemProperty);
  ASSERT_FALSE(iterator_id);
  EXPECT_EQ(HResultOf(iterator_id.error()), platform::com::E_NOINTERFACE);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(iunknown::QueryInterface(iterable, &iunknown::IID_IUnknown, nullptr), platform::com::E_POINTER);
  EXPECT_EQ(CallSlot(iterable, 0, &platform::winrt::IID_IStorageFile, &out), platform::com::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The inspectable entries answer without fault.
  EXPECT_TRUE(IInspectable(iterable).GetIids().value().empty());
  EXPECT_EQ(IInspectable(iterable).GetRuntimeClassName().value(), "");
  EXPECT_EQ(list.Release(), 0u);
  // Freed: the shared entries no longer find it.
  EXPECT_EQ(iunknown::QueryInterface(iterable, &iunknown::IID_IUnknown, &out), platform::com::E_POINTER);
  EXPECT_EQ(iunknown::AddRef(iterable), static_cast<ULONG>(platform::win32::E_FAIL));
  EXPECT_EQ(iunknown::Release(iterable), static_cast<ULONG>(platform::win32::E_FAIL));
}

}  // namespace array_iterable_test
}  // namespace zx::skyfold::winrt
