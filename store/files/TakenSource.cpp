/*
 * Delivers the bytes taken for a message either as decoded text or as a view of the bytes
 * themselves, passing on the status of the taking.
 */
#include "store/files/TakenSource.h"

#include "store/files/SourceDecoding.h"

namespace pairsweep::store::files {

com::HRESULT TTakenSource::Source(std::u16string* source) const {
  // Bytes holds the whole message, so it is decoded with final set; the text is appended to
  // *source, not written over it.
  if (com::Succeeded(Status)) AppendDecodedSource(Bytes, true, *source);
  return Status;
}

com::HRESULT TTakenSource::SourceUtf8(std::string_view* bytes) const {
  if (com::Failed(Status)) return Status;
  // In this case *bytes is left untouched.
  if (!OwnUtf8Form) return com::kS_FALSE;
  *bytes = Bytes;
  return com::kS_OK;
}

bool Unchanged(int fd, const struct stat& as) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_nlink > 0 && now.st_size == as.st_size &&
         now.st_mtim.tv_sec == as.st_mtim.tv_sec && now.st_mtim.tv_nsec == as.st_mtim.tv_nsec;
}

}  // namespace pairsweep::store::files
