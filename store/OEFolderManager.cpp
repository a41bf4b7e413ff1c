/*
 * Connects to the store server on first demand and keeps its IOEFolderManager interface, with an
 * event sink advised for as long as the connection lasts. GetServer prefers a running instance and
 * otherwise creates one, turning a failure into an EOleSysError that carries the server's or the
 * status's text. Connect advises the sink before it asks for the interface, and unadvises it on
 * each failure path, so a failed connection leaves no sink behind. DisconnectEvents resets the
 * connection point, sink and cookie together, and the destructor runs it only when connected.
 */
#include "store/OEFolderManager.h"

#include "base/ComObject.h"
#include "base/Errors.h"
#include "store/Registration.h"

namespace pairsweep::store {
namespace {

// The program handles none of the store's events; the sink exists so the server can fire them.
class TEventSink final : public com::TComObject<IOEFolderManagerEvents> {
 public:
  // Answers IUnknown and the event interface with itself, adding a reference; any other id gets a
  // null out pointer and kE_NOINTERFACE.
  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid == com::kIID_IUnknown || iid == kDIID_IOEFolderManagerEvents) {
      AddRef();
      *object = static_cast<IOEFolderManagerEvents*>(this);
      return com::kS_OK;
    }
    return com::kE_NOINTERFACE;
  }
  void OnFolderCreated(std::int32_t) override {}
  void OnFolderDeleted(std::int32_t) override {}
  void OnFolderRenamed(std::int32_t) override {}
  void OnFolderMoved(std::int32_t) override {}
  void OnFolderUnreadChanged(std::int32_t) override {}
  void OnNewMessage(std::int32_t, std::int32_t) override {}
};

// A running instance if there is one, else a new instance from the class factory.
com::TComPtr<com::IUnknown> GetServer() {
  com::TComPtr<com::IUnknown> server;
  if (com::Succeeded(GetActiveObject(kCLASS_OEFolderManager, server.Put())) && server) {
    return server;
  }
  // Takes and drops any error text left by GetActiveObject, so the text read after a failed
  // CreateInstance is that call's own.
  com::TakeErrorInfo();
  HRESULT hr = CreateInstance(kCLASS_OEFolderManager, com::kIID_IUnknown,
                              reinterpret_cast<void**>(server.Put()));
  if (com::Failed(hr)) {
    // The server's own words when it left them, else the status's.
    std::string text = com::TakeErrorInfo();
    if (text.empty()) text = com::StatusText(hr);
    throw EOleSysError(text + ", ClassID: " + com::GuidToString(kCLASS_OEFolderManager), hr);
  }
  // A creation that reports success but hands back null is raised as kE_POINTER.
  if (!server) {
    throw EOleSysError(com::StatusText(com::kE_POINTER) +
                           ", ClassID: " + com::GuidToString(kCLASS_OEFolderManager),
                       com::kE_POINTER);
  }
  return server;
}

}  // namespace

TOEFolderManager::TOEFolderManager() = default;

TOEFolderManager::~TOEFolderManager() {
  // A sink can be advised only while connected, because every failing path of Connect has
  // unadvised it already.
  if (FIntf) DisconnectEvents();
  FIntf.Reset();
}

void TOEFolderManager::Connect() {
  if (FIntf) return;
  com::TComPtr<com::IUnknown> server = GetServer();
  ConnectEvents(server.Get());
  HRESULT hr = server.As(kIID_IOEFolderManager, FIntf);
  // A connection that fails leaves no sink advised: the next request connects afresh.
  if (com::Failed(hr)) {
    DisconnectEvents();
    throw EIntfCastError("Interface not supported");
  }
  if (!FIntf) {
    DisconnectEvents();
    throw EOleError(
        "DefaultInterface is NULL. Component is not connected to Server. You must call "
        "'Connect' or 'ConnectTo' before this operation");
  }
}

IOEFolderManager* TOEFolderManager::DefaultInterface() {
  if (!FIntf) Connect();
  return FIntf.Get();
}

void TOEFolderManager::ConnectEvents(com::IUnknown* server) {
  // A server without a connection point is still connected, just without events; nothing is
  // reported.
  if (com::Failed(server->QueryInterface(kIID_IConnectionPoint,
                                         reinterpret_cast<void**>(FConnectionPoint.Put()))) ||
      !FConnectionPoint) {
    FConnectionPoint.Reset();
    return;
  }
  FSink = com::TComPtr<IOEFolderManagerEvents>::Attach(new TEventSink);
  // A failed Advise drops the sink and the point, so DisconnectEvents never unadvises a cookie
  // that was never given.
  if (com::Failed(FConnectionPoint->Advise(FSink.Get(), &FCookie))) {
    FConnectionPoint.Reset();
    FSink.Reset();
    FCookie = 0;
  }
}

void TOEFolderManager::DisconnectEvents() {
  if (FConnectionPoint) FConnectionPoint->Unadvise(FCookie);
  FConnectionPoint.Reset();
  FSink.Reset();
  FCookie = 0;
}

}  // namespace pairsweep::store
