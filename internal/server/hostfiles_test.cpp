// The interface pool and the key files of profile directories.
#include "server/hostfiles.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "config/testing.h"
#include "pki/files.h"
#include "pki/identity.h"
#include "server/profile.h"

namespace tarnvelle::server {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) { return config::testing::TempDir::Read(p.string()); }

class HostFiles : public ::testing::Test {
 protected:
  std::string data() const { return dir_.string(); }
  void WriteIface(const std::string& cluster, const std::string& name) {
    fs::create_directories(dir_ / "clusters" / cluster);
    std::ofstream(dir_ / "clusters" / cluster / "iface") << name;
  }

  config::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(HostFiles, HubPairsSkipTakenNamesAndTheirTwins) {
  EXPECT_EQ(*NextHubIface(data(), "a"), "tarnvelle0");
  EXPECT_EQ(*NextHubIface(data(), "b"), "tarnvelle2");
  EXPECT_EQ(*NextHubIface(data(), "a"), "tarnvelle0");  // kept across calls
  WriteIface("spoke", "tarnvelle5");                    // takes 5 and its successor 6
  EXPECT_EQ(*NextHubIface(data(), "c"), "tarnvelle8");
  EXPECT_TRUE(HasIfaceFile(data(), "c"));
  EXPECT_FALSE(HasIfaceFile(data(), "d"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "clusters" / "c" / "iface").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int k = 0; k < 24; ++k)
    WriteIface("full" + std::to_string(k), "tarnvelle" + std::to_string(2 * k));
  auto none = NextHubIface(data(), "late");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with(
      "nextHubIface: пул интерфейсов узла исчерпан (нужна свободная пара tarnvelle0..tarnvelle48; "
      "максимум 24 hub-кластеров на хост) — лишние профили в "))
      << none.error().text();
}

TEST_F(HostFiles, SpokeNamesAreReservedAgainstHubPairsUntilWritten) {
  WriteIface("hub", "tarnvelle0");  // takes 0 and its twin 1
  auto a = ReserveSpokeIface(data());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name(), "tarnvelle2");
  // A hub profile starting during the join must not get the reserved name (nor its twin).
  EXPECT_EQ(*NextHubIface(data(), "late-hub"), "tarnvelle4");
  auto b = ReserveSpokeIface(data());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name(), "tarnvelle6");
  b->Release();
  auto c = ReserveSpokeIface(data());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "tarnvelle6");  // free again once released
  IfaceReservation moved = std::move(*c);
  EXPECT_EQ(c->name(), "");
  EXPECT_EQ(moved.name(), "tarnvelle6");

  for (int n = 0; n <= 48; ++n)
    WriteIface("s" + std::to_string(n), "tarnvelle" + std::to_string(n));
  auto none = ReserveSpokeIface(data());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with(
      "nextSpokeIface: пул интерфейсов узла исчерпан (tarnvelle0..tarnvelle48 = 49 кластера) — "
      "отключите лишний кластер (`tarnvelle peers leave`) или удалите его профиль в "))
      << none.error().text();
}

TEST_F(HostFiles, RotationLeftHalfWayIsSettledAtLoad) {
  const std::string prefix = (dir_ / "identity").string();
  auto old_id = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(old_id);
  auto new_id = pki::Generate("spoke-1");
  ASSERT_TRUE(new_id);
  auto other = pki::Generate("other");
  ASSERT_TRUE(other);
  const struct {
    const char* why;
    std::function<void()> crash;
    const pki::Identity* want;
    const pki::Identity* staged;  // the pair left staged for the hub to be asked about
  } cases[] = {
      {"a certificate staged alone: no hub was asked",
       [&] {
         ASSERT_TRUE(StageIdentity(prefix, *new_id));
         fs::remove(prefix + ".key.next");
       },
       &*old_id, nullptr},
      {"staged whole, the hub's answer unknown: old pair in force, the new one kept",
       [&] { ASSERT_TRUE(StageIdentity(prefix, *new_id)); }, &*old_id, &*new_id},
      {"certificate renamed, key still staged: the new pair is finished",
       [&] {
         ASSERT_TRUE(StageIdentity(prefix, *new_id));
         fs::rename(prefix + ".cert.next", prefix + ".cert");
       },
       &*new_id, nullptr},
      {"a stray staged key of another pair is dropped",
       [&] {
         ASSERT_TRUE(StageIdentity(prefix, *other));
         fs::remove(prefix + ".cert.next");
       },
       &*new_id, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.crash();
    auto got = LoadOrGenIdentityPath(prefix);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->DER, c.want->DER);
    EXPECT_EQ(got->Priv, c.want->Priv);
    auto staged = StagedIdentity(prefix);
    ASSERT_EQ(staged.has_value(), c.staged != nullptr);
    if (c.staged) {
      EXPECT_EQ(staged->DER, c.staged->DER);
      EXPECT_EQ(staged->Priv, c.staged->Priv);
    } else {
      EXPECT_FALSE(fs::exists(prefix + ".cert.next"));
      EXPECT_FALSE(fs::exists(prefix + ".key.next"));
    }
  }

  ASSERT_TRUE(StageIdentity(prefix, *other));
  ASSERT_TRUE(CommitStagedIdentity(prefix));
  EXPECT_EQ(LoadOrGenIdentityPath(prefix)->DER, other->DER);
  struct stat st;
  ASSERT_EQ(::stat((prefix + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A load that meets a rotation of the same pair, one that has written its staged certificate and
// not yet its key, waits for it instead of dropping the half-written pair as a stray one.
TEST_F(HostFiles, ALoadWaitsForARotationUnderWay) {
  const std::string prefix = (dir_ / "identity").string();
  auto old_id = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(old_id);
  auto new_id = pki::Generate("spoke-1");
  ASSERT_TRUE(new_id);
  std::future<base::Result<pki::Identity>> loaded;
  {
    std::lock_guard rotating(IdentityFilesMu());
    ASSERT_TRUE(StageIdentity(prefix, *new_id));
    const std::string key = ReadAll(prefix + ".key.next");
    fs::remove(prefix + ".key.next");
    loaded = std::async(std::launch::async, [&] { return LoadOrGenIdentityPath(prefix); });
    // Time for a load that does not wait to act on the half-written pair.
    loaded.wait_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pki::WriteFileAtomic(prefix + ".key.next", key));
  }
  auto got = loaded.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->DER, old_id->DER);
  auto staged = StagedIdentity(prefix);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->DER, new_id->DER);
}

// A commit whose key cannot be moved in leaves the old pair in force, not the new certificate
// beside the old key.
TEST_F(HostFiles, ACommitThatCannotMoveTheKeyKeepsTheOldPair) {
  const std::string prefix = (dir_ / "identity").string();
  auto old_id = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(old_id);
  auto new_id = pki::Generate("spoke-1");
  ASSERT_TRUE(new_id);
  ASSERT_TRUE(StageIdentity(prefix, *new_id));
  // A directory is never renamed over a file.
  fs::remove(prefix + ".key.next");
  fs::create_directories(prefix + ".key.next/held");

  auto st = CommitStagedIdentity(prefix);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("записать key: ")) << st.error().text();
  auto pem = pki::ReadFile(prefix + ".cert");
  ASSERT_TRUE(pem);
  auto on_disk = pki::Parse(*pem, prefix + ".key");
  ASSERT_TRUE(on_disk) << on_disk.error().text();
  EXPECT_EQ(on_disk->DER, old_id->DER);
  EXPECT_EQ(on_disk->Priv, old_id->Priv);
  auto loaded = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->DER, old_id->DER);
}

// A first identity is written so that a crash after any of its steps leaves files the next load
// settles: either a pair of its own or nothing, never a lone certificate that blocks every start.
TEST_F(HostFiles, FirstIdentityWriteLeavesNoStateALoadRefuses) {
  const std::string name = "identity", prefix = (dir_ / name).string();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(
      ::inotify_add_watch(fd, data().c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE),
      0);
  auto made = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(made) << made.error().text();

  struct Event {
    uint32_t mask, cookie;
    std::string file;
  };
  std::vector<Event> events;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      events.push_back({ev->mask, ev->cookie, ev->len ? ev->name : ""});
    }
  }
  ::close(fd);
  // The files of the pair present after each step of the write, in the order it took them; a
  // rename is one step.
  const std::set<std::string> tracked = {".cert", ".key", ".cert.next", ".key.next"};
  std::vector<std::set<std::string>> states = {{}};
  std::set<std::string> now;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.file.starts_with(name) && tracked.contains(e.file.substr(name.size()))) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) now.insert(e.file.substr(name.size()));
      if (e.mask & (IN_MOVED_FROM | IN_DELETE)) now.erase(e.file.substr(name.size()));
    }
    const bool renameGoesOn = (e.mask & IN_MOVED_FROM) && i + 1 < events.size() &&
                              (events[i + 1].mask & IN_MOVED_TO) &&
                              events[i + 1].cookie == e.cookie;
    if (!renameGoesOn && now != states.back()) states.push_back(now);
  }
  ASSERT_EQ(states.back(), (std::set<std::string>{".cert", ".key"}));

  const std::string cert = ReadAll(prefix + ".cert"), key = ReadAll(prefix + ".key");
  const std::map<std::string, std::string> content = {
      {".cert", cert}, {".cert.next", cert}, {".key", key}, {".key.next", key}};
  for (size_t i = 0; i < states.size(); ++i) {
    const fs::path crash = dir_ / ("crash" + std::to_string(i));
    fs::create_directories(crash);
    std::string left;
    for (const auto& f : states[i]) {
      std::ofstream(crash / (name + f)) << content.at(f);
      left += " " + name + f;
    }
    const std::string at = (crash / name).string();
    auto got = LoadOrGenIdentityPath(at);
    ASSERT_TRUE(got) << "left:" << left << ": " << got.error().text();
    auto pub = pki::SPKIKeyBytes(got->PubSPKI());
    ASSERT_TRUE(pub) << "left:" << left;
    EXPECT_EQ(*pub, got->Priv.substr(32)) << "left:" << left;  // certificate and key are one pair
    // A certificate in place may already be in use: it is the one kept.
    if (states[i].contains(".cert")) {
      EXPECT_EQ(got->DER, made->DER) << "left:" << left;
    }
    EXPECT_FALSE(fs::exists(at + ".cert.next")) << "left:" << left;
    EXPECT_FALSE(fs::exists(at + ".key.next")) << "left:" << left;
  }
}

TEST(IfaceIndexOf, ReadsLeadingDigits) {
  EXPECT_EQ(IfaceIndex("tarnvelle12"), 12);
  EXPECT_EQ(IfaceIndex("tarnvelle"), 0);
  EXPECT_EQ(IfaceIndex("tarnvelle-3"), 0);
  EXPECT_EQ(IfaceIndex("wg0"), 0);
}

TEST_F(HostFiles, WireGuardKeyIsMadeOnceAndShortFilesAreRefused) {
  auto first = LoadOrGenWGKeyFile(data(), "wg.key");
  ASSERT_TRUE(first) << first.error().text();
  auto again = LoadOrGenWGKeyFile(data(), "wg.key");
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "wg.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  std::ofstream(dir_ / "short.key") << "abc";
  EXPECT_FALSE(LoadOrGenWGKeyFile(data(), "short.key"));
  EXPECT_EQ(fs::file_size(dir_ / "short.key"), 3u);  // left for the operator to look at
}

TEST_F(HostFiles, WireGuardKeyThatCannotBeReadIsNotReplaced) {
  ASSERT_TRUE(LoadOrGenWGKeyFile(data(), "wg.key"));
  const std::string before = ReadAll(dir_ / "wg.key");
  // A directory where the key should be: it exists but cannot be read as a file.
  fs::create_directory(dir_ / "dir.key");
  EXPECT_FALSE(LoadOrGenWGKeyFile(data(), "dir.key"));
  EXPECT_TRUE(fs::is_directory(dir_ / "dir.key"));
  EXPECT_EQ(ReadAll(dir_ / "wg.key"), before);
}

TEST_F(HostFiles, IdentityIsMadeOnlyWhereNoneExists) {
  const std::string prefix = (dir_ / "admin").string();
  auto a = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(a) << a.error().text();
  auto b = LoadOrGenIdentityPath(prefix);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->DER, b->DER);

  // Every failure other than "never made" leaves both files as they are.
  const std::string cert = ReadAll(prefix + ".cert"), key = ReadAll(prefix + ".key");
  struct Case {
    const char* why;
    std::function<void()> spoil, mend;
  };
  const std::vector<Case> cases = {
      {"garbage certificate", [&] { std::ofstream(prefix + ".cert") << "garbage"; },
       [&] { std::ofstream(prefix + ".cert") << cert; }},
      {"key file missing (torn pair)", [&] { fs::remove(prefix + ".key"); },
       [&] { std::ofstream(prefix + ".key") << key; }},
      {"key of the wrong size", [&] { std::ofstream(prefix + ".key") << "short"; },
       [&] { std::ofstream(prefix + ".key") << key; }},
  };
  for (const auto& c : cases) {
    c.spoil();
    const std::string spoiled_cert = ReadAll(prefix + ".cert");
    auto got = LoadOrGenIdentityPath(prefix);
    EXPECT_FALSE(got) << c.why;
    EXPECT_EQ(ReadAll(prefix + ".cert"), spoiled_cert) << c.why;
    c.mend();
    auto back = LoadOrGenIdentityPath(prefix);
    ASSERT_TRUE(back) << c.why << ": " << back.error().text();
    EXPECT_EQ(back->DER, a->DER) << c.why;
  }
}

}  // namespace
}  // namespace tarnvelle::server
