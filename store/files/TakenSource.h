// A message's bytes as a file-based server took them for one message object: taken once, on the
// first call of MessageSource or MessageSourceUtf8, and delivered through both from then on.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/Com.h"
#include "base/ComObject.h"
#include "store/OEStore.h"

namespace pairsweep::store::files {

struct TTakenSource {
  com::HRESULT Status = com::kS_FALSE;  // kS_FALSE: not taken yet
  std::string Bytes;                    // whose decoding is the source text
  bool OwnUtf8Form = false;             // see IsOwnUtf8Form

  // What IOEMessage::MessageSource delivers: the decoded text, or the status of the taking.
  com::HRESULT Source(std::u16string* source) const;
  // What IOEMessageSourceUtf8::MessageSourceUtf8 delivers: a view of Bytes, valid while this
  // object lives, when they are the text's UTF-8 form; kS_FALSE when they are not.
  com::HRESULT SourceUtf8(std::string_view* bytes) const;
};

// The message object of a file-based server, less what only its server knows: its id, its
// location and how its source is taken. TakeSource is called once, on the first call of
// MessageSource or MessageSourceUtf8, and both deliver what it took from then on. A server hands
// FTaken.Bytes back for reuse when the object goes.
class TFileMessage : public com::TComObject<IOEMessage, IOEMessageLocation, IOEMessageSourceUtf8> {
 public:
  com::HRESULT QueryInterface(const com::TGuid& iid, void** object) override {
    return QueryOwn(iid, object,
                    {kIID_IOEMessage, kIID_IOEMessageLocation, kIID_IOEMessageSourceUtf8});
  }
  com::HRESULT MessageSource(std::u16string* source) final { return Taken().Source(source); }
  com::HRESULT MessageSourceUtf8(std::string_view* bytes) final {
    return Taken().SourceUtf8(bytes);
  }

 protected:
  virtual void TakeSource(TTakenSource& taken) = 0;

  TTakenSource FTaken;

 private:
  const TTakenSource& Taken() {
    if (FTaken.Status == com::kS_FALSE) TakeSource(FTaken);
    return FTaken;
  }
};

// True while the open file `fd` is still linked and has the size and modification time it had
// when `as` was taken of it: a message read from it then is the message it holds now.
bool Unchanged(int fd, const struct stat& as);

}  // namespace pairsweep::store::files
