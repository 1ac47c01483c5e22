// Who may use the proxy port, as pure rules: the allowed-client list and its
// defaults, "this machine" for the panel, the password hashes, the readers
// of SOCKS5 and HTTP sign-ins, and the checks with their memory and lockout
// under the test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "db/accounts.h"
#include "front/access.h"
#include "front/signin.h"
#include "platform/clock.h"
#include "tests/support/db_temp.h"
#include "tests/support/engine_harness.h"
#include "util/passhash.h"

namespace {

net_address addr(const char* text) {
  return net_address_parse(text);
}

TEST(FrontAccess, AllowedClientsByListAndDefault) {
  struct row {
    const char* listen;
    const char* list;  // null: the default
    const char* client;
    bool allowed;
  } rows[] = {
      {"127.0.0.1", nullptr, "127.0.0.9", true},
      {"127.0.0.1", nullptr, "::1", true},
      {"127.0.0.1", nullptr, "192.168.1.5", false},
      {"", nullptr, "192.168.1.5", true},
      {"", nullptr, "10.2.3.4", true},
      {"", nullptr, "172.31.0.1", true},
      {"", nullptr, "172.32.0.1", false},
      {"", nullptr, "169.254.9.9", true},
      {"", nullptr, "fd00::1", true},
      {"", nullptr, "fe80::1", true},
      {"", nullptr, "198.51.100.7", false},
      {"", nullptr, "2001:db8::1", false},
      {"", "127.0.0.1", "127.0.0.2", false},
      {"", "127.0.0.1", "127.0.0.1", true},
      {"", "192.0.2.0/24, 2001:db8::/32", "192.0.2.77", true},
      {"", "192.0.2.0/24, 2001:db8::/32", "2001:db8::5", true},
      {"", "192.0.2.0/24, 2001:db8::/32", "127.0.0.1", false},
      // A bad list is told and the default is used.
      {"127.0.0.1", "10.0.0.0/99", "10.0.0.1", false},
      {"127.0.0.1", "10.0.0.0/99", "127.0.0.1", true},
  };
  for (const row& r : rows) {
    access_configure_with(r.listen, r.list, false);
    EXPECT_EQ(access_allows(addr(r.client)), r.allowed)
        << r.listen << " " << (r.list ? r.list : "(default)") << " " << r.client;
  }
  access_configure_with("127.0.0.1", nullptr, false);
  EXPECT_TRUE(access_listener_loopback());
  access_configure_with("0.0.0.0", nullptr, false);
  EXPECT_FALSE(access_listener_loopback());
  char who[256];
  access_describe(who, sizeof who);
  EXPECT_NE(std::string(who).find("192.168.0.0/16"), std::string::npos) << who;
  access_configure_with("127.0.0.1", nullptr, false);
}

TEST(FrontAccess, ThisMachineForThePanel) {
  struct row {
    const char* peer;
    const char* local;
    bool local_client;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", true},      {"::1", "::1", true},
      {"127.0.0.2", "127.0.0.1", false},     {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.6", "192.168.1.5", false}, {"fe80::2", "fe80::1", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(access_is_this_machine(addr(r.peer), addr(r.local)), r.local_client)
        << r.peer << " to " << r.local;
}

TEST(FrontSignin, HashesAreSaltedYescryptAndVerify) {
  char a[PASS_HASH_SIZE], b[PASS_HASH_SIZE];
  ASSERT_TRUE(pass_hash("correct horse", a, sizeof a));
  ASSERT_TRUE(pass_hash("correct horse", b, sizeof b));
  EXPECT_EQ(std::string(a, 3), "$y$");
  EXPECT_STRNE(a, b) << "a fresh salt per hash";
  EXPECT_EQ(std::string(a).find("correct"), std::string::npos);
  EXPECT_TRUE(pass_verify("correct horse", a));
  EXPECT_FALSE(pass_verify("correct horsE", a));
  EXPECT_FALSE(pass_verify("", a));
  EXPECT_FALSE(pass_hash("", a, sizeof a));
  EXPECT_FALSE(pass_hash_well_formed("$1$abc$def"));
  EXPECT_FALSE(pass_hash_well_formed("$y$ spaced"));
}

TEST(FrontSignin, Socks5SigninRequests) {
  struct row {
    std::string bytes;
    long used;
    const char* user;
    const char* pass;
  } rows[] = {
      {std::string("\x01\x05"
                   "alice\x03"
                   "pw!",
                   11),
       11, "alice", "pw!"},
      {std::string("\x01\x05"
                   "alice\x03"
                   "pw!XYZ",
                   14),
       11, "alice", "pw!"},
      {std::string("\x01\x05"
                   "ali",
                   5),
       0, "", ""},
      {std::string("\x01\x05"
                   "alice\x03"
                   "p",
                   9),
       0, "", ""},
      {std::string("\x01", 1), 0, "", ""},
      {std::string("\x05\x01\x00", 3), -1, "", ""},
      {std::string("\x01\x00\x00", 3), 3, "", ""},
  };
  for (const row& r : rows) {
    std::string_view user, pass;
    const long used = signin_socks5_read(
        {reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size()}, user, pass);
    EXPECT_EQ(used, r.used) << r.bytes.size();
    if (used > 0) {
      EXPECT_EQ(user, r.user);
      EXPECT_EQ(pass, r.pass);
    }
  }
}

TEST(FrontSignin, HttpProxyAuthorizationLines) {
  struct row {
    const char* head;
    bool found, basic;
    const char* user;
    const char* pass;
  } rows[] = {
      // alice:s3cret:x (a password may hold ':')
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic "
       "YWxpY2U6czNjcmV0Ong=\r\n\r\n",
       true, true, "alice", "s3cret:x"},
      {"GET http://a/ HTTP/1.1\r\nproxy-authorization :  basic   YWxpY2U6czNjcmV0Ong=  \r\n\r\n",
       true, true, "alice", "s3cret:x"},
      {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Digest x=1\r\n\r\n", true, false, "", ""},
      {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic !!!\r\n\r\n", true, false, "", ""},
      // no ':' in the decoded pair ("alice")
      {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U=\r\n\r\n", true, false, "",
       ""},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", false, false, "", ""},
      {"GET http://a/ HTTP/1.1\r\nProxy-Authorization-X: Basic YWxpY2U6eA==\r\n\r\n", false, false,
       "", ""},
  };
  for (const row& r : rows) {
    http_signin s;
    const bool found =
        signin_http_find({reinterpret_cast<const uint8_t*>(r.head), std::strlen(r.head)}, s);
    EXPECT_EQ(found, r.found) << r.head;
    EXPECT_EQ(s.basic, r.basic) << r.head;
    if (s.basic) {
      EXPECT_EQ(s.user(), r.user);
      EXPECT_EQ(s.pass(), r.pass);
      const std::string line(r.head + s.line_start, s.line_end - s.line_start);
      EXPECT_EQ(line.find("roxy-"), 1u) << line;
      EXPECT_EQ(line.back(), '\n');
    }
  }
}

class FrontSigninChecks : public ::testing::Test {
 protected:
  db_temp db;
  void SetUp() override {
    ASSERT_TRUE(db_temp_open(db));
    clock_fake_enable(1000, 1700000000000ull);
    signin_forget_all();
  }
  void TearDown() override {
    signin_forget_all();
    clock_fake_disable();
    db_temp_close(db);
  }
  static void add(const char* name, const char* pass) {
    char hash[PASS_HASH_SIZE];
    ASSERT_TRUE(pass_hash(pass, hash, sizeof hash));
    ASSERT_TRUE(account_store(name, hash));
    signin_accounts_changed();
  }
};

TEST_F(FrontSigninChecks, AccountsTurnSigninOnAndAreCheckedByHash) {
  EXPECT_FALSE(signin_required());
  add("alice", "open sesame");
  EXPECT_TRUE(signin_required());
  EXPECT_EQ(db_rows("SELECT count(*) FROM client_account WHERE hash LIKE '%sesame%'"), "0");
  const net_address from = addr("127.0.0.5");
  EXPECT_TRUE(signin_check(from, "alice", "open sesame"));
  EXPECT_FALSE(signin_check(from, "alice", "open sesamE"));
  EXPECT_FALSE(signin_check(from, "bob", "open sesame"));
  ASSERT_TRUE(account_remove("alice"));
  signin_accounts_changed();
  EXPECT_FALSE(signin_required());
}

TEST_F(FrontSigninChecks, GoodChecksAreKeptTenMinutes) {
  add("alice", "first");
  const net_address from = addr("127.0.0.5");
  ASSERT_TRUE(signin_check(from, "alice", "first"));
  // Another hash stored behind the memory's back: the kept check still
  // answers, until its ten minutes are over.
  char other[PASS_HASH_SIZE];
  ASSERT_TRUE(pass_hash("second", other, sizeof other));
  ASSERT_TRUE(account_store("alice", other));
  clock_advance(SIGNIN_CACHE_MS - 1000);
  EXPECT_TRUE(signin_check(from, "alice", "first"));
  clock_advance(2000);
  EXPECT_FALSE(signin_check(from, "alice", "first"));
  EXPECT_TRUE(signin_check(from, "alice", "second"));
}

TEST_F(FrontSigninChecks, FiveFailuresInAMinuteLockTheAddressForAMinute) {
  add("alice", "right");
  const net_address from = addr("127.0.0.5"), other = addr("127.0.0.6");
  // Failures spread over more than a minute do not add up.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(signin_check(from, "alice", "wrong"));
  clock_advance(SIGNIN_FAILURE_WINDOW_MS + 1);
  EXPECT_FALSE(signin_check(from, "alice", "wrong"));
  EXPECT_FALSE(signin_locked_out(from));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(signin_check(from, "alice", "wrong"));
  EXPECT_TRUE(signin_locked_out(from));
  EXPECT_FALSE(signin_check(from, "alice", "right")) << "locked out, even with the password";
  EXPECT_FALSE(signin_locked_out(other));
  EXPECT_TRUE(signin_check(other, "alice", "right"));
  clock_advance(SIGNIN_LOCKOUT_MS + 1);
  EXPECT_FALSE(signin_locked_out(from));
  EXPECT_TRUE(signin_check(from, "alice", "right"));
}

// What the resumed slot's recognition would do: ask again, taking the answer.
int resumed_slot = -1;
const char* asked_pass = "";
signin_outcome resumed_outcome = signin_outcome::waiting;

void resume_and_ask(int index) {
  resumed_slot = index;
  resumed_outcome = signin_check_slot(index, net_address_parse("127.0.0.5"), "alice", asked_pass);
}

// Polls until the worker's answer has been handed back (bounded).
bool resumed_after_poll(int rounds = 1000) {
  resumed_slot = -1;
  for (int i = 0; i < rounds && resumed_slot < 0; ++i) {
    signin_poll();
    if (resumed_slot < 0) usleep(5000);
  }
  return resumed_slot >= 0;
}

TEST_F(FrontSigninChecks, SlotChecksWaitForTheWorkerAndResumeTheSlot) {
  add("alice", "right");
  engine_harness h;
  const int client = connect_local(h.port, 2000);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(h.run_until([&] { return slot_of_client(client) > 0; }));
  const int slot = slot_of_client(client);
  signin_set_resume(resume_and_ask);
  const net_address from = addr("127.0.0.5");
  asked_pass = "right";
  EXPECT_EQ(signin_check_slot(slot, from, "alice", "right"), signin_outcome::waiting);
  EXPECT_EQ(signin_check_slot(slot, from, "alice", "right"), signin_outcome::waiting)
      << "asked again before the answer";
  ASSERT_TRUE(resumed_after_poll());
  EXPECT_EQ(resumed_slot, slot);
  EXPECT_EQ(resumed_outcome, signin_outcome::ok);
  // Now kept: the next client with the pair needs no worker.
  EXPECT_EQ(signin_check_slot(slot, from, "alice", "right"), signin_outcome::ok);
  asked_pass = "wrong";
  EXPECT_EQ(signin_check_slot(slot, from, "alice", "wrong"), signin_outcome::waiting);
  ASSERT_TRUE(resumed_after_poll());
  EXPECT_EQ(resumed_outcome, signin_outcome::refused);
  // An answer for a slot that has gone is dropped.
  EXPECT_EQ(signin_check_slot(slot, from, "alice", "other"), signin_outcome::waiting);
  conn_table[slot].serial += 1;
  EXPECT_FALSE(resumed_after_poll(300));
  signin_set_resume(nullptr);
  close(client);
}

}  // namespace
