// TComObject: reference counting for the classes that implement one or more interfaces.
// A derived class supplies QueryInterface, usually by QueryOwn; the object deletes itself on its
// last Release.
// Create with new; hand the first reference out with TComPtr<I>::Attach or a QueryInterface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Com.h"

namespace pairsweep::com {

template <class... TInterfaces>
class TComObject : public TInterfaces... {
 public:
  std::uint32_t AddRef() override { return ++FRefCount; }
  std::uint32_t Release() override {
    std::uint32_t remaining = --FRefCount;
    if (remaining == 0) delete this;
    return remaining;
  }

 protected:
  // Answers QueryInterface for the object's own interfaces: `ids` holds each one's id, in the
  // order of TInterfaces; IUnknown is answered with the first.
  HRESULT QueryOwn(const TGuid& iid, void** object, const TGuid (&ids)[sizeof...(TInterfaces)]) {
    *object = nullptr;
    std::size_t i = 0;
    ((*object == nullptr && (iid == ids[i] || (i == 0 && iid == kIID_IUnknown))
          ? static_cast<void>(*object = static_cast<TInterfaces*>(this))
          : static_cast<void>(0),
      ++i),
     ...);
    if (*object == nullptr) return kE_NOINTERFACE;
    AddRef();
    return kS_OK;
  }

  // Starts with one reference, which belongs to whoever called new.
  TComObject() = default;
  virtual ~TComObject() = default;

 private:
  std::uint32_t FRefCount = 1;
};

}  // namespace pairsweep::com
