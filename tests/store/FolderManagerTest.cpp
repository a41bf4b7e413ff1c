/*
 * Drives TOEFolderManager against a registered TMemoryStore and reads the store's call log to
 * check several behaviours. These are: when the manager connects and what it releases, which
 * registration it picks, what text each connection failure carries, and that nothing stays held
 * afterwards. Each test registers a fresh store before building a manager. Log entries for the
 * factory's own releases are filtered out with Without, since they belong to the registration
 * table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/Errors.h"
#include "store/OEFolderManager.h"
#include "store/memory/MemoryStore.h"

namespace pairsweep::store {
namespace {

using memory::TFault;
using memory::TMemoryStore;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Copies the log minus every entry equal to noise, keeping the order of the rest.
std::vector<std::string> Without(const std::vector<std::string>& log, const std::string& noise) {
  std::vector<std::string> kept;
  for (const auto& entry : log) {
    if (entry != noise) kept.push_back(entry);
  }
  return kept;
}

TEST(FolderManagerTest, ConnectsOnTheFirstFolderRequestAndLetsGoWhenFreed) {
  auto store = TMemoryStore::Create();
  auto registration = store->Register();
  store->AddFolder("Inbox");
  {
    TOEFolderManager manager;
    // Construction alone calls nothing on the store; the connection waits for the first folder
    // request.
    EXPECT_THAT(Without(store->Log(), "Release factory"), IsEmpty());
    com::TComPtr<IOEFolder> folder;
    manager.FirstFolder(folder.Put());
    EXPECT_TRUE(folder);
  }
  // Connecting queries two interfaces and advises. Leaving the scope releases the folder first,
  // then unadvises and releases both interfaces.
  EXPECT_THAT(Without(store->Log(), "Release factory"),
              ElementsAre("CreateInstance", "Release manager", "Advise", "Release manager",
                          "FirstFolder Inbox", "Release folder Inbox", "Unadvise",
                          "Release manager", "Release manager"));
  // Only the registered factory is still referenced.
  EXPECT_EQ(store->LiveReferences(), 1);
}

TEST(FolderManagerTest, PrefersTheRunningInstance) {
  auto store = TMemoryStore::Create();
  auto factory = store->Register();
  // With a running instance registered, the manager attaches to it and never asks the factory to
  // create one. It still advises on that instance.
  auto running = store->RegisterRunning();
  TOEFolderManager manager;
  com::TComPtr<IOEFolder> folder;
  manager.FirstFolder(folder.Put());
  EXPECT_THAT(store->Log(), Not(Contains("CreateInstance")));
  EXPECT_THAT(store->Log(), Contains("Advise"));
}

TEST(FolderManagerTest, LatestRegistrationWinsAndRevokingRestoresTheEarlier) {
  auto first = TMemoryStore::Create();
  auto second = TMemoryStore::Create();
  first->AddFolder("First");
  second->AddFolder("Second");
  auto firstRegistration = first->Register();
  {
    // While this later registration lives it answers. Destroying it at the end of the block makes
    // the first store answer again.
    auto secondRegistration = second->Register();
    TOEFolderManager manager;
    com::TComPtr<IOEFolder> folder;
    manager.FirstFolder(folder.Put());
    EXPECT_THAT(second->Log(), Contains("FirstFolder Second"));
  }
  TOEFolderManager manager;
  com::TComPtr<IOEFolder> folder;
  manager.FirstFolder(folder.Put());
  EXPECT_THAT(first->Log(), Contains("FirstFolder First"));
}

TEST(FolderManagerTest, ConnectionErrorsCarryTheirTexts) {
  struct TCase {
    const char* Name;
    const char* Call;  // nullptr: nothing is registered at all
    TFault Fault;
    const char* Text;
  };
  // The faulted call decides the message. Name nullptr means nothing is registered, so the class
  // lookup itself fails.
  const TCase cases[] = {
      {"NotRegistered", nullptr, TFault::kFailStatus,
       "Class not registered, ClassID: {12BAF0A5-264C-464B-9D58-C83B3781DD4B}"},
      {"CreationFails", "CreateInstance", TFault::kFailStatus,
       "Server execution failed, ClassID: {12BAF0A5-264C-464B-9D58-C83B3781DD4B}"},
      {"NoInterface", "QueryInterface", TFault::kFailStatus, "Interface not supported"},
      {"NullInterface", "QueryInterface", TFault::kNullReference,
       "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' "
       "or 'ConnectTo' before this operation"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto store = TMemoryStore::Create();
    // Left default-constructed when nothing is to be registered.
    TRegistration registration;
    if (c.Call) {
      registration = store->Register();
      store->FailCall(c.Call, 0, c.Fault);
    }
    {
      TOEFolderManager manager;
      com::TComPtr<IOEFolder> folder;
      try {
        manager.FirstFolder(folder.Put());
        ADD_FAILURE() << "no error";
      } catch (const EPairsweepError& e) {
        EXPECT_STREQ(e.what(), c.Text);
      }
    }
    // Without a registration the store holds no references at all; otherwise it holds the
    // factory's alone.
    EXPECT_EQ(store->LiveReferences(), c.Call ? 1 : 0) << "nothing but the factory stays held";
    const std::vector<std::string> log = store->Log();
    // Whichever step fails, every Advise is matched by an Unadvise.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Advise"),
              std::count(log.begin(), log.end(), "Unadvise"))
        << "every advised sink is unadvised";
  }
}

TEST(FolderManagerTest, AFailedAdviseIsIgnored) {
  auto store = TMemoryStore::Create();
  auto registration = store->Register();
  store->AddFolder("Inbox");
  // The manager still hands out folders after a failed Advise, and never unadvises what was never
  // advised.
  store->FailCall("Advise", 0, TFault::kFailStatus);
  {
    TOEFolderManager manager;
    com::TComPtr<IOEFolder> folder;
    manager.FirstFolder(folder.Put());
    EXPECT_TRUE(folder);
  }
  EXPECT_THAT(store->Log(), Not(Contains("Unadvise")));
  EXPECT_EQ(store->LiveReferences(), 1);
}

TEST(ComPtrTest, PutReleasesBeforeTheNextReferenceArrives) {
  auto store = TMemoryStore::Create();
  auto registration = store->Register();
  store->AddFolder("A");
  store->AddFolder("B");
  TOEFolderManager manager;
  com::TComPtr<IOEFolder> folder;
  manager.FirstFolder(folder.Put());
  // Put on a filled pointer releases A before NextFolder fills it with B, as the log order shows.
  manager.NextFolder(folder.Put());
  auto log = Without(store->Log(), "Release factory");
  auto release = std::find(log.begin(), log.end(), "Release folder A");
  auto next = std::find(log.begin(), log.end(), "NextFolder B");
  EXPECT_LT(release, next);
}

}  // namespace
}  // namespace pairsweep::store
