// The libsecret backend against a real Secret Service. Each test runs this binary
// again inside a private session bus of its own, with a temporary HOME, so no
// keyring of the machine is touched; the whole run is bounded in time.
#include "desktop/secret_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/hex.h"
#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kNoKeyring = 77;  // the child could not reach the keyring it started

std::string mode() {
  const char* m = std::getenv("WXR_SECRET_MODE");
  return m ? m : "";
}

bool have(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs the named test of this binary in a child. keyring: a session bus with
// gnome-keyring's Secret Service, its new login keyring unlocked with a throwaway
// password (an empty one would need a prompt); noprovider: a bus that can start no
// service; nobus: no bus at all.
int run_child(const std::string& test, const std::string& child_mode) {
  testing::TempDir home;
  const std::string h = home.path.string();
  std::filesystem::create_directories(home.path / "run");
  ::chmod((home.path / "run").c_str(), 0700);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::string env = "env HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_CONFIG_HOME=" + h +
                    "/config XDG_CACHE_HOME=" + h + "/cache XDG_RUNTIME_DIR=" + h +
                    "/run WXR_SECRET_MODE=" + child_mode + " ";
  const std::string run_test =
      std::string("'") + self + "' --gtest_filter=SecretService." + test + " >" + h + "/out 2>&1";
  std::string cmd;
  if (child_mode == "keyring") {
    cmd = env +
          "timeout -k 5 60 dbus-run-session -- sh -c 'printf wxr-test | gnome-keyring-daemon "
          "--unlock --components=secrets >/dev/null 2>&1; exec \"$0\" \"$1\"' '" +
          std::string(self) + "' --gtest_filter=SecretService." + test + " >" + h + "/out 2>&1";
  } else if (child_mode == "noprovider") {
    const std::string conf = h + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
    cmd = env + "timeout -k 5 60 dbus-run-session --config-file=" + conf + " -- " + run_test;
  } else {
    cmd = env + "DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/no-bus timeout -k 5 60 " + run_test;
  }
  const int status = std::system(cmd.c_str());
  const std::string out = testing::read_file(home.path / "out");
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "child did not finish\n" << out;
    return -1;
  }
  if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != kNoKeyring) ADD_FAILURE() << out;
  return WEXITSTATUS(status);
}

// In the parent: runs `test` as a child in `child_mode`; a reason when it had to
// be skipped.
std::optional<std::string> run_as_child(const std::string& test, const std::string& child_mode) {
  if (!have("dbus-run-session") || (child_mode == "keyring" && !have("gnome-keyring-daemon"))) {
    return "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  const int rc = run_child(test, child_mode);
  if (rc == kNoKeyring) return "gnome-keyring-daemon could not run here";
  EXPECT_EQ(rc, 0);
  return std::nullopt;
}

// The parent's part of a test: run the child, or skip.
#define WXR_RUN_IN_CHILD(test, child_mode)                                 \
  if (mode() != child_mode) {                                              \
    if (auto skip = run_as_child(test, child_mode)) GTEST_SKIP() << *skip; \
    return;                                                                \
  }

std::string text_of(const std::optional<SecretBytes>& s) {
  return s ? std::string(reinterpret_cast<const char*>(s->data()), s->size()) : "<none>";
}

TEST(SecretService, StoreFindReplaceDelete) {
  WXR_RUN_IN_CHILD("StoreFindReplaceDelete", "keyring");
  auto store = make_secret_service_keystore(10s);
  auto none = store->find("org.wexmor.test", "store-key-default");
  if (!none && none.error().kind == KeyStoreError::Kind::Unavailable) std::exit(kNoKeyring);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store->store("org.wexmor.test", "store-key-default", as_bytes("abc")));
  auto found = store->find("org.wexmor.test", "store-key-default");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(text_of(*found), "abc");

  ASSERT_TRUE(store->store("org.wexmor.test", "store-key-default", as_bytes("replaced")));
  EXPECT_EQ(text_of(*store->find("org.wexmor.test", "store-key-default")), "replaced");
  // Other accounts and services are other items.
  EXPECT_EQ(text_of(*store->find("org.wexmor.test", "store-key-other")), "<none>");
  EXPECT_EQ(text_of(*store->find("org.wexmor.other", "store-key-default")), "<none>");

  // A locked item is an error, never a missing item: here the unlock prompt cannot
  // be shown, so it fails.
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  auto locked = store->find("org.wexmor.test", "store-key-default");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, KeyStoreError::Kind::Locked) << locked.error().text;
  ASSERT_EQ(std::system("printf wxr-test | gnome-keyring-daemon --unlock --replace "
                        "--components=secrets >/dev/null 2>&1"),
            0);

  ASSERT_TRUE(store->remove("org.wexmor.test", "store-key-default"));
  EXPECT_EQ(text_of(*store->find("org.wexmor.test", "store-key-default")), "<none>");
  EXPECT_TRUE(store->remove("org.wexmor.test", "store-key-default"));

  // The store key end to end.
  testing::TempDir t;
  auto k1 = device_key(*store, t.path / "default");
  ASSERT_TRUE(k1) << k1.error();
  auto k2 = device_key(*store, t.path / "default");
  ASSERT_TRUE(k2) << k2.error();
  EXPECT_EQ(hex_lower(k1->view()), hex_lower(k2->view()));
  forget_device_key(*store, t.path / "default");
}

TEST(SecretService, NoProviderIsUnavailable) {
  WXR_RUN_IN_CHILD("NoProviderIsUnavailable", "noprovider");
  auto store = make_secret_service_keystore(10s);
  auto found = store->find("org.wexmor.test", "store-key-default");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, KeyStoreError::Kind::Unavailable);
  testing::TempDir t;
  auto k = device_key(*store, t.path / "default");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().rfind("KEYSTORE_UNAVAILABLE: ", 0), 0u) << k.error();
}

TEST(SecretService, NoBusIsUnavailable) {
  WXR_RUN_IN_CHILD("NoBusIsUnavailable", "nobus");
  auto store = make_secret_service_keystore(10s);
  auto found = store->find("org.wexmor.test", "store-key-default");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, KeyStoreError::Kind::Unavailable) << found.error().text;
}

}  // namespace
}  // namespace wxr::desktop
