/*
 * Turns status codes and GUIDs into text, and keeps the error description that a failing call
 * leaves for its caller, one per thread.
 */
#include "base/Com.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace pairsweep::com {

std::string StatusText(HRESULT hr) {
  if (IsErrnoStatus(hr)) {
    // ErrnoStatus keeps errno in the low 16 bits, so masking recovers it: ErrnoStatus(EROFS)
    // yields strerror(EROFS).
    std::string text = std::strerror(static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFFFFu));
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
  }
  switch (hr) {
    case kS_OK:
      return "The operation completed successfully";
    case kE_NOTIMPL:
      return "Not implemented";
    case kE_NOINTERFACE:
      return "No such interface supported";
    case kE_POINTER:
      return "Invalid pointer";
    case kE_FAIL:
      return "Unspecified error";
    case kE_ABORT:
      return "Operation aborted";
    case kE_UNEXPECTED:
      return "Catastrophic failure";
    case kE_OUTOFMEMORY:
      return "Not enough memory resources are available to complete this operation";
    case kE_INVALIDARG:
      return "The parameter is incorrect";
    case kE_ACCESSDENIED:
      return "Access is denied";
    case kE_FILE_NOT_FOUND:
      return "The system cannot find the file specified";
    case kREGDB_E_CLASSNOTREG:
      return "Class not registered";
    case kCLASS_E_NOAGGREGATION:
      return "Class does not support aggregation (or class object is remote)";
    case kCO_E_SERVER_EXEC_FAILURE:
      return "Server execution failed";
    case kMK_E_UNAVAILABLE:
      return "Operation unavailable";
    case kCONNECT_E_NOCONNECTION:
      return "Connection does not exist";
    case kOE_E_DELIVERED_BEFORE:
      return "The message was met before in this walk";
    case kOE_E_NOT_THE_SAME:
      return "The message has changed since it was read";
    case kOE_E_STORE_IN_USE:
      return "The mail program that keeps the store is running";
  }
  // Codes not listed, kS_FALSE included, are shown in hexadecimal: 0x80040201 gives "Error
  // 0x80040201". The 40 bytes leave room for all eight digits.
  char text[40];
  std::snprintf(text, sizeof text, "Error 0x%08X", static_cast<unsigned>(hr));
  return text;
}

namespace {
// Thread-local, so a description set on one thread is never taken on another.
thread_local std::string tErrorInfo;
}  // namespace

void SetErrorInfo(std::string description) { tErrorInfo = std::move(description); }

// Leaves the slot empty, so a later failure without a description cannot pick up a stale one.
std::string TakeErrorInfo() { return std::exchange(tErrorInfo, std::string()); }

std::string GuidToString(const TGuid& guid) {
  // Exactly 38 characters, braces and dashes included, plus the terminating null.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace pairsweep::com
