// Destinations named by the client reach the last proxy as names (setting
// "remote_dns" on) or as the address looked up here (off), from every
// client form and in every hop protocol. A counting resolver stands in for
// the name server: no real lookup is made, and the remote case makes none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/rewrite.h"
#include "chain/route.h"
#include "chain/select.h"
#include "db/db.h"
#include "front/recognize.h"
#include "maintenance/checker.h"
#include "maintenance/import.h"
#include "maintenance/myip.h"
#include "maintenance/resolver.h"
#include "platform/clock.h"
#include "platform/resolve.h"
#include "tests/support/chain_db.h"
#include "tests/support/engine_harness.h"
#include "tests/support/peers.h"
#include "tests/support/program.h"
#include "tests/support/scripted_hop.h"

namespace {

std::atomic<int> lookups_of_site{0};
std::atomic<int> lookups{0};

// site.example is known only to this table; everything else is unknown.
int counting_resolver(const char* host, uint32_t* addrs, int max) {
  ++lookups;
  if (strcmp(host, "site.example") != 0 || max < 1) return 0;
  ++lookups_of_site;
  addrs[0] = inet_addr("192.0.2.7");
  return 1;
}

enum class client_form { socks5, socks4a, connect };

std::string port_bytes(uint16_t port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Sends `opening` (a SOCKS5 request with its greeting, or an HTTP head),
// skips `skip` reply bytes (or a reply head when skip is 0 and the opening
// is a CONNECT), then reads the hop's greeting.
std::string client_raw(uint16_t proxy_port, const std::string& opening, size_t skip,
                       bool connect_head) {
  const int fd = connect_local(proxy_port, 3000);
  if (fd < 0) return "no connect";
  send_all(fd, opening);
  std::string reply;
  if (skip > 0) {
    std::string r(skip, '\0');
    if (!read_exact(fd, r.data(), skip, 3000)) reply = "no socks reply";
  }
  if (connect_head) {
    std::string head;
    char c = 0;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
           read_exact(fd, &c, 1, 3000))
      head += c;
    if (head.find(" 200 ") == std::string::npos) reply = "no tunnel: " + head;
  }
  reply += read_upto(fd, 6, 3000);
  close(fd);
  return reply;
}

// Asks for host:port in the client form, then reads the hop's greeting;
// what the client received after its own proxy's replies.
std::string client_run(uint16_t proxy_port, client_form form, const std::string& host,
                       uint16_t port) {
  const int fd = connect_local(proxy_port, 3000);
  if (fd < 0) return "no connect";
  std::string reply;
  if (form == client_form::socks5) {
    send_all(fd, std::string("\x05\x01\x00", 3));
    std::string req("\x05\x01\x00\x03", 4);
    req += static_cast<char>(host.size());
    req += host + port_bytes(port);
    send_all(fd, req);
    char r[12];
    if (!read_exact(fd, r, sizeof r, 3000)) reply = "no socks5 reply";
  } else if (form == client_form::socks4a) {
    std::string req("\x04\x01", 2);
    req += port_bytes(port) + std::string("\0\0\0\x01", 4) + std::string("me\0", 3) + host;
    req += '\0';
    send_all(fd, req);
    char r[8];
    if (!read_exact(fd, r, sizeof r, 3000)) reply = "no socks4 reply";
  } else {
    const std::string target = host + ":" + std::to_string(port);
    send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;  // byte by byte: the hop's greeting may follow at once
    char c = 0;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
           read_exact(fd, &c, 1, 3000))
      head += c;
    if (head.find(" 200 ") == std::string::npos) reply = "no tunnel: " + head;
  }
  send_all(fd, "hi\n");
  reply += read_upto(fd, 6, 3000);
  close(fd);
  return reply;
}

class ChainNames : public ::testing::Test {
 protected:
  std::unique_ptr<engine_harness> engine;

  void SetUp() override {
    ASSERT_TRUE(chain_test_db());
    setting_str("url_checker", const_cast<char*>("http://127.0.0.250/"), 20, 1);
    setting_str("download_urls", const_cast<char*>(""), 1, 1);
    recognize_set_resolver(counting_resolver);
    own_addresses_forget();
    lookups = 0;
    lookups_of_site = 0;
    chain_cache_clear();
    clock_fake_enable(3000000, 1700000000000ull);
    engine = std::make_unique<engine_harness>();
    checker_reset();
    checker_location_reset();
    // No checker has answered: the queue checks nothing by itself.
    checker_service_assume(checker_service::unknown);
  }
  void TearDown() override {
    resolver_stop();
    checker_service_assume(checker_service::unknown);
    engine.reset();
    chain_cache_clear();
    clock_fake_disable();
    recognize_set_resolver(nullptr);
    own_addresses_forget();
    db_close();
  }

  // Engine cycles with the test clock moving 2 ms per cycle, so that the
  // engine's short timers (the lookup poll) run.
  bool run_while_waiting(const std::function<bool()>& pred, int ms) {
    return engine->run_until(
        [&] {
          clock_advance(2);
          return pred();
        },
        ms);
  }
  void use_last_hop(const scripted_hop& hop, uint16_t type) {
    db_exec("%s", sql_chain_clear());
    chain_db_add_proxy(hop.ip.c_str(), hop.port, type, 10, 10);
    chain_db_add_link(1, 5, type, ip_number(hop.ip.c_str()), hop.port);
    chain_cache_clear();
  }
  // Starts `hop` wanting alice's password and imports it with a list line
  // of that scheme (the password %-encoded there).
  static bool start_signed_in(scripted_hop& hop, hop_script script, const char* ip,
                              const char* scheme, const std::string& password) {
    hop.user = "alice";
    hop.password = password;
    if (!hop.start(script, ip)) return false;
    std::string encoded;
    for (char c : password) encoded += c == '=' ? std::string("%3D") : std::string(1, c);
    const std::string line =
        std::string(scheme) + "://alice:" + encoded + "@" + ip + ":" + std::to_string(hop.port);
    free(import_proxy_list(line.c_str(), 0));
    return true;
  }
  void set_remote_names(int on) {
    setting_int("remote_dns", on, 1);
    chain_cache_clear();
  }
  // Runs the client on its own thread while the engine runs here; what
  // the client returns.
  std::string on_client(const std::function<std::string()>& client, int ms = 10000) {
    std::atomic<bool> done{false};
    std::string got;
    std::thread runner([&] {
      got = client();
      done = true;
    });
    run_while_waiting([&] { return done.load(); }, ms);
    runner.join();
    engine->run_for(20);
    return got;
  }
  std::string through(client_form form, const std::string& host, uint16_t port) {
    return on_client([&] { return client_run(engine->port, form, host, port); });
  }
  // One request, one reply (read until complete or 5 s).
  std::string exchange(const std::string& request) {
    return on_client([&] {
      const int fd = connect_local(engine->port, 3000);
      send_all(fd, request);
      std::string reply = read_http_reply(fd, 5000);
      close(fd);
      return reply;
    });
  }
  // The page an HTTP request for http://host:9/ gets at once (the slot
  // stays open after a refusal page).
  std::string first_page(const std::string& host) {
    return on_client([&] {
      const int fd = connect_local(engine->port, 3000);
      send_all(fd, "GET http://" + host + ":9/ HTTP/1.1\r\nHost: " + host + ":9\r\n\r\n");
      std::string page = read_upto(fd, 4096, 800);
      close(fd);
      return page;
    });
  }
};

// Each hop protocol, and what it must receive for site.example:8080 named
// and for its address 192.0.2.7.
struct hop_case {
  hop_script script;
  uint16_t type;
  const char* ip;
  std::string_view by_name, by_address;
};
constexpr hop_case HOPS[] = {
    {hop_script::socks5, PT_SOCKS5, "127.0.0.161",
     std::string_view("\x05\x01\x00\x03\x0csite.example\x1f\x90", 19),
     std::string_view("\x05\x01\x00\x01\xc0\x00\x02\x07\x1f\x90", 10)},
    {hop_script::socks4, PT_SOCKS4, "127.0.0.162",
     std::string_view("\x04\x01\x1f\x90\x00\x00\x00\x01\x00site.example\x00", 22),
     std::string_view("\x04\x01\x1f\x90\xc0\x00\x02\x07\x00", 9)},
    {hop_script::connect, PT_HTTPS, "127.0.0.163",
     "CONNECT site.example:8080 HTTP/1.1\r\nHost: site.example:8080\r\n",
     "CONNECT 192.0.2.7:8080 HTTP/1.1\r\nHost: 192.0.2.7:8080\r\n"}};
constexpr client_form CLIENTS[] = {client_form::socks5, client_form::socks4a, client_form::connect};

TEST_F(ChainNames, NameTravelsToTheLastHopAndIsNeverLookedUpHere) {
  for (const hop_case& c : HOPS) {
    scripted_hop hop;
    ASSERT_TRUE(hop.start(c.script, c.ip));
    use_last_hop(hop, c.type);
    for (client_form form : CLIENTS) {
      SCOPED_TRACE(std::string(c.ip) + " client form " + std::to_string(static_cast<int>(form)));
      EXPECT_EQ(through(form, "site.example", 8080), "HELLO\n");
      const auto seen = hop.requests();
      ASSERT_FALSE(seen.empty());
      if (c.script == hop_script::connect)
        EXPECT_EQ(seen.back().rfind(std::string(c.by_name), 0), 0u) << seen.back();
      else
        EXPECT_EQ(seen.back(), std::string(c.by_name));
    }
  }
  EXPECT_EQ(lookups_of_site.load(), 0);
}

TEST_F(ChainNames, WithRemoteNamesOffTheAddressLookedUpHereTravels) {
  set_remote_names(0);
  for (const hop_case& c : HOPS) {
    scripted_hop hop;
    ASSERT_TRUE(hop.start(c.script, c.ip));
    use_last_hop(hop, c.type);
    for (client_form form : CLIENTS) {
      SCOPED_TRACE(std::string(c.ip) + " client form " + std::to_string(static_cast<int>(form)));
      const int before = lookups_of_site.load();
      EXPECT_EQ(through(form, "site.example", 8080), "HELLO\n");
      EXPECT_GT(lookups_of_site.load(), before);
      const auto seen = hop.requests();
      ASSERT_FALSE(seen.empty());
      if (c.script == hop_script::connect)
        EXPECT_EQ(seen.back().rfind(std::string(c.by_address), 0), 0u) << seen.back();
      else
        EXPECT_EQ(seen.back(), std::string(c.by_address));
    }
  }
  // A name nobody knows gets no chain at all: the hop hears nothing.
  scripted_hop hop;
  ASSERT_TRUE(hop.start(hop_script::socks5, "127.0.0.161"));
  use_last_hop(hop, PT_SOCKS5);
  EXPECT_NE(through(client_form::socks5, "nowhere.example", 80), "HELLO\n");
  EXPECT_EQ(hop.served(), 0);
}

// The local-address refusal needs no lookup while names travel: literal
// addresses and localhost names are refused, other names are not resolved.
TEST_F(ChainNames, LocalRefusalWithoutLookup) {
  EXPECT_EQ(is_local_host("localhost"), 1);
  EXPECT_EQ(is_local_host("LocalHost."), 1);
  EXPECT_EQ(is_local_host("panel.localhost"), 1);
  EXPECT_EQ(is_local_host("127.0.0.1"), 1);
  EXPECT_EQ(is_local_host("2130706433"), 1);  // 127.0.0.1 in another spelling
  EXPECT_EQ(is_local_host("notlocalhost"), 0);
  const int before = lookups_of_site.load();
  EXPECT_EQ(is_local_host("site.example"), 0);
  EXPECT_EQ(lookups_of_site.load(), before);
  // Looked up here, a name of this machine is local.
  set_remote_names(0);
  recognize_set_resolver([](const char* host, uint32_t* addrs, int max) {
    if (max < 1) return 0;
    addrs[0] = strcmp(host, "site.example") == 0 ? inet_addr("127.0.0.1") : inet_addr("192.0.2.1");
    return 1;
  });
  own_addresses_forget();
  EXPECT_EQ(is_local_host("site.example"), 0);  // no lookup on the engine thread
  // An HTTP request for a name of this machine is refused once the name
  // has been looked up (off the engine thread), and one for localhost at once.
  for (const char* host : {"site.example", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string page = first_page(host);
    EXPECT_NE(page.find("Loopback is not"), std::string::npos) << page;
  }
}

std::atomic<bool> slow_released{false};
std::atomic<int> slow_lookups{0};

// slow.example (and slow1.example ...) answers after 5 s (or when
// released); the rest at once.
int slow_resolver(const char* host, uint32_t* addrs, int max) {
  if (max < 1) return 0;
  if (strncmp(host, "slow", 4) == 0) {
    ++slow_lookups;
    for (int i = 0; i < 500 && !slow_released; ++i) usleep(10000);
  }
  addrs[0] = inet_addr("192.0.2.9");
  return 1;
}

// With names looked up here, a resolver taking 5 s per answer holds up
// only the client that waits for it; that client is given up after the
// lookup limit.
TEST_F(ChainNames, SlowLookupDelaysNoOtherClient) {
  set_remote_names(0);
  recognize_set_resolver(slow_resolver);
  slow_released = false;
  slow_lookups = 0;
  scripted_hop hop;
  ASSERT_TRUE(hop.start(hop_script::socks5, "127.0.0.170"));
  use_last_hop(hop, PT_SOCKS5);
  std::atomic<bool> slow_done{false}, fast_done{false};
  std::string slow_got, fast_got;
  std::thread slow_client([&] {
    slow_got = client_run(engine->port, client_form::socks5, "slow.example", 80);
    slow_done = true;
  });
  ASSERT_TRUE(run_while_waiting([&] { return slow_lookups.load() > 0; }, 3000));
  const auto start = std::chrono::steady_clock::now();
  std::thread fast_client([&] {
    fast_got = client_run(engine->port, client_form::socks5, "site.example", 80);
    fast_done = true;
  });
  run_while_waiting([&] { return fast_done.load(); }, 10000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  fast_client.join();
  EXPECT_EQ(fast_got, "HELLO\n");
  EXPECT_LT(took, 2000) << "a slow lookup held up another client";
  EXPECT_FALSE(slow_done.load());
  // Past the limit the waiting client is given up; its late answer is dropped.
  clock_advance(RESOLVE_LIMIT_MS + 100);
  run_while_waiting([&] { return slow_done.load(); }, 5000);
  slow_released = true;
  slow_client.join();
  EXPECT_NE(slow_got, "HELLO\n");
  EXPECT_EQ(hop.requests().size(), 1u);  // only the fast client's request
}

// More names waiting for a lookup than the lookup table holds: the extra
// clients wait for an entry (never a lookup on the engine thread), a
// client with an address is carried meanwhile, and the waiting ones are
// given up at the limit.
TEST_F(ChainNames, FullLookupTableQueuesInsteadOfBlocking) {
  set_remote_names(0);
  recognize_set_resolver(slow_resolver);
  slow_released = false;
  scripted_hop hop;
  ASSERT_TRUE(hop.start(hop_script::socks5, "127.0.0.174"));
  use_last_hop(hop, PT_SOCKS5);
  constexpr int WAITING = RESOLVE_TABLE + 3;
  std::vector<std::thread> slow_clients;
  std::atomic<int> slow_ended{0};
  for (int i = 0; i < WAITING; ++i)
    slow_clients.emplace_back([&, i] {
      client_run(engine->port, client_form::socks5, "slow" + std::to_string(i) + ".example", 80);
      ++slow_ended;
    });
  auto waiting = [](bool queued_only) {
    int n = 0;
    for (int i = 1; i < slot_count_used(); ++i) {
      const route_record& rc = route_of(conn_table[i]);
      if (conn_table[i].kind == slot_kind::chain && rc.side == 1 && rc.client.lookup != 0 &&
          (!queued_only || rc.client.lookup == 0xFF))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(run_while_waiting([&] { return waiting(false) == WAITING; }, 10000));
  EXPECT_GE(waiting(true), 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(through(client_form::socks5, "192.0.2.7", 80), "HELLO\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "a full lookup table held up a client with an address";
  clock_advance(RESOLVE_LIMIT_MS + 100);
  run_while_waiting([&] { return slow_ended.load() == WAITING; }, 10000);
  slow_released = true;
  for (std::thread& t : slow_clients) t.join();
  EXPECT_EQ(waiting(false), 0);
  EXPECT_EQ(hop.requests().size(), 1u);  // only the client with an address
}

// Proxies with a user and password: the list line brings them in, every
// protocol signs in with them, and a refusal is recorded as such.
TEST_F(ChainNames, ProxiesSignInWithTheirStoredCredentials) {
  struct sign_in_case {
    hop_script script;
    uint16_t type;
    const char* ip;
    const char* scheme;
    const char* offered;  // what the hop must be given
  };
  const sign_in_case cases[] = {
      {hop_script::socks5, PT_SOCKS5, "127.0.0.164", "socks5", "alice:s=cr3t"},
      {hop_script::connect, PT_HTTPS, "127.0.0.165", "https",
       "Proxy-Authorization: Basic YWxpY2U6cz1jcjN0"},
      {hop_script::socks4, PT_SOCKS4, "127.0.0.166", "socks4", "alice"},
  };
  // Everything is logged, byte dumps included: no password may show.
  const std::string logs = chain_test_home() + "/sign-in-logs";
  mkdir(logs.c_str(), 0700);
  char dir[260];
  snprintf(dir, sizeof dir, "%s", logs.c_str());
  setting_str("log_dir", dir, sizeof dir, 1);
  setting_int("log_level", 2, 1);
  clock_advance(31000);  // the log level is read again
  for (const sign_in_case& c : cases) {
    SCOPED_TRACE(c.scheme);
    scripted_hop hop;
    hop.user = "alice";
    hop.password = c.script == hop_script::socks4 ? "" : "s=cr3t";
    ASSERT_TRUE(hop.start(c.script, c.ip));
    const std::string line =
        std::string(c.scheme) + "://alice:s%3Dcr3t@" + c.ip + ":" + std::to_string(hop.port) + "\n";
    char* summary = import_proxy_list(line.c_str(), 0);
    ASSERT_NE(summary, nullptr);
    EXPECT_NE(std::string(summary).find("credentials:1"), std::string::npos) << summary;
    free(summary);
    db_exec("%s", sql_chain_clear());
    chain_db_add_link(1, 5, c.type, ip_number(c.ip), hop.port);  // a fixed-proxy link
    chain_cache_clear();
    EXPECT_EQ(through(client_form::socks5, "site.example", 80), "HELLO\n");
    ASSERT_FALSE(hop.sign_ins().empty());
    EXPECT_EQ(hop.sign_ins().back(), c.offered);
    if (c.script == hop_script::socks4) continue;
    // A wrong password: the chain fails and the proxy is marked.
    db_exec("UPDATE proxy SET auth_pass='wrong' WHERE ip=%u", ip_number(c.ip));
    chain_cache_clear();
    EXPECT_NE(through(client_form::socks5, "site.example", 80), "HELLO\n");
    char* refused =
        db_query_text("", "", "SELECT auth_refused FROM proxy WHERE ip=%u", ip_number(c.ip));
    EXPECT_STREQ(refused, "1");
    free(refused);
  }
  int status = 0;
  const std::string logged =
      shell_output("cat " + logs + "/* " + logs + "/*/* 2>/dev/null", &status);
  EXPECT_NE(logged.find("bytes sent"), std::string::npos) << "nothing was logged";
  EXPECT_NE(logged.find("Chaining to site.example port 80"), std::string::npos);
  EXPECT_EQ(logged.find("cr3t"), std::string::npos);
  EXPECT_EQ(logged.find("YWxpY2U6cz1jcjN0"), std::string::npos);
  setting_int("log_level", 0, 1);
  clock_advance(31000);
}

// An IPv6 destination in every client form reaches SOCKS5 (type 4) and
// HTTPS (CONNECT [v6]:port) last hops; a SOCKS4 hop cannot carry it.
TEST_F(ChainNames, Ipv6DestinationsFromEveryClientForm) {
  const std::string v6_bytes("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
  const std::string socks5 = std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + v6_bytes + "\x1f\x90";
  const std::string connect =
      "CONNECT [2001:db8::7]:8080 HTTP/1.1\r\nHost: [2001:db8::7]:8080\r\n\r\n";
  const std::string absolute =
      "GET http://[2001:db8::7]:8080/x HTTP/1.1\r\nHost: [2001:db8::7]:8080\r\n\r\n";
  // An origin-form request: its Host line names the destination.
  const std::string host_line = "GET /x HTTP/1.1\r\nHost: [2001:db8::7]:8080\r\n\r\n";
  struct form_case {
    const char* name;
    std::string opening;
    size_t skip;
    bool connect_head;
  };
  const form_case forms[] = {{"socks5 type 4", socks5 + "hi\n", 12, false},
                             {"connect", connect, 0, true},
                             {"absolute url", absolute, 0, false},
                             {"host line", host_line, 0, false}};
  const hop_case v6_hops[] = {HOPS[0], HOPS[2]};
  for (const hop_case& c : v6_hops) {
    scripted_hop hop;
    ASSERT_TRUE(hop.start(c.script, c.ip));
    use_last_hop(hop, c.type);
    for (const form_case& f : forms) {
      SCOPED_TRACE(std::string(c.ip) + " " + f.name);
      EXPECT_EQ(
          on_client([&] { return client_raw(engine->port, f.opening, f.skip, f.connect_head); }),
          "HELLO\n");
      const auto seen = hop.requests();
      ASSERT_FALSE(seen.empty());
      if (c.script == hop_script::socks5)
        EXPECT_EQ(seen.back(), std::string("\x05\x01\x00\x04", 4) + v6_bytes + "\x1f\x90");
      else
        EXPECT_EQ(seen.back().rfind(
                      "CONNECT [2001:db8::7]:8080 HTTP/1.1\r\nHost: [2001:db8::7]:8080\r\n", 0),
                  0u)
            << seen.back();
    }
  }
  // SOCKS4 has no way to name an IPv6 address: the chain fails, nothing is sent.
  scripted_hop socks4;
  ASSERT_TRUE(socks4.start(hop_script::socks4, HOPS[1].ip));
  use_last_hop(socks4, PT_SOCKS4);
  EXPECT_NE(on_client([&] { return client_raw(engine->port, socks5 + "hi\n", 12, false); }),
            "HELLO\n");
  EXPECT_TRUE(socks4.requests().empty());
  // [::1] and the mapped loopback are this machine: refused as local.
  for (const char* local : {"[::1]", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(local);
    const std::string page = first_page(local);
    EXPECT_NE(page.find("Loopback is not"), std::string::npos) << page;
  }
}

// The checker signs in with the stored credentials too, and records a
// refusal as "authentication refused" (apart from the working state).
TEST_F(ChainNames, CheckerSignsInAndRecordsARefusal) {
  scripted_hop hop;
  ASSERT_TRUE(start_signed_in(hop, hop_script::socks5, "127.0.0.169", "socks5", "s=cr3t"));
  // The checker counts as answering (the proxy never reaches it); once the
  // engine finds it does not, the page check needs a site with an address.
  checker_service_assume(checker_service::answers);
  setting_str("check_sites", const_cast<char*>("http://127.0.0.250/ none"), 26, 1);
  auto checked = [&] {
    char* t =
        db_query_text("", "", "SELECT t_chk FROM proxy WHERE ip=%u", ip_number("127.0.0.169"));
    const bool done = t != nullptr && strcmp(t, "0") != 0;
    free(t);
    return done;
  };
  auto refused = [&] {
    char* t = db_query_text("", "", "SELECT auth_refused FROM proxy WHERE ip=%u",
                            ip_number("127.0.0.169"));
    std::string v = t != nullptr ? t : "";
    free(t);
    return v;
  };
  ASSERT_EQ(start_check(ip_number("127.0.0.169"), hop.port, 1), 1);
  engine->run_until(
      [&] {
        clock_advance(20);
        return checked();
      },
      20000);
  EXPECT_TRUE(checked());
  bool signed_in = false;
  for (const std::string& offered : hop.sign_ins())
    signed_in = signed_in || offered == "alice:s=cr3t";
  EXPECT_TRUE(signed_in);
  EXPECT_EQ(refused(), "0");

  db_exec("UPDATE proxy SET auth_pass='wrong',t_chk=0");
  ASSERT_EQ(start_check(ip_number("127.0.0.169"), hop.port, 1), 1);
  engine->run_until(
      [&] {
        clock_advance(20);
        return checked();
      },
      20000);
  EXPECT_EQ(refused(), "1");
}

// The scheme of a list line says which protocol the checker tries first;
// the others follow in the usual order (the tunnel first, which every kind
// of proxy answers or closes at once).
TEST_F(ChainNames, CheckerTriesTheListedSchemeFirst) {
  struct scheme_case {
    const char* scheme;
    std::string openings;  // first byte of each connection, in order
  };
  const scheme_case cases[] = {{"", "C\x04\x05P"},
                               {"socks5://",
                                "\x05"
                                "C\x04P"},
                               {"http://", "PC\x04\x05"},
                               {"https://", "C\x04\x05P"}};
  for (const scheme_case& c : cases) {
    SCOPED_TRACE(c.scheme);
    uint16_t port = 0;
    const int listener = listen_on("127.0.0.171", 0, &port);
    ASSERT_GE(listener, 0);
    db_exec("DELETE FROM proxy");
    const std::string line = std::string(c.scheme) + "127.0.0.171:" + std::to_string(port);
    free(import_proxy_list(line.c_str(), 0));
    std::atomic<bool> done{false};
    std::string openings;
    std::thread peer([&] {
      for (int n = 0; n < 4; ++n) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) break;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) break;
        char first = 0;
        if (read_exact(fd, &first, 1, 3000)) openings += first;
        close(fd);
      }
      done = true;
    });
    checker_service_assume(checker_service::answers);
    ASSERT_EQ(start_check(ip_number("127.0.0.171"), port, 1), 1);
    engine->run_until(
        [&] {
          clock_advance(20);
          return done.load();
        },
        20000);
    peer.join();
    close(listener);
    EXPECT_EQ(openings, c.openings);
  }
}

// One reply of a kept connection: its 6-byte body, or the head when it is
// not a 200. `closing` is set when the reply says the connection ends.
std::string kept_reply(int fd, bool& closing) {
  std::string head;
  char c = 0;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
         read_exact(fd, &c, 1, 3000))
    head += c;
  closing = head.find("Connection: close\r\n") != std::string::npos;
  if (head.find(" 200 ") == std::string::npos) return head;
  return read_upto(fd, 6, 3000);
}

// With "force_http_10" off a client keeps its connection for the next
// request. A plain HTTP last proxy that wants a sign-in must see it in
// every request it is given, not only in the first of a connection.
TEST_F(ChainNames, PlainHttpHopSignsInEveryRequest) {
  scripted_hop hop;
  ASSERT_TRUE(start_signed_in(hop, hop_script::http, "127.0.0.170", "http", "s3cret"));
  db_exec("%s", sql_chain_clear());
  chain_db_add_link(1, 5, PT_HTTP, ip_number("127.0.0.170"), hop.port);
  chain_cache_clear();
  setting_int("force_http_10", 0, 1);
  force_http_10_reset();
  const std::string answers = on_client([&] {
    std::string replies;
    int fd = connect_local(engine->port, 3000);
    bool closing = false;
    for (const char* path : {"/a", "/b", "/c"}) {
      const std::string request =
          std::string("GET http://site.example") + path + " HTTP/1.1\r\nHost: site.example\r\n\r\n";
      // As a browser does: the next request on the same connection unless
      // the last reply said it ends.
      if (closing) {
        close(fd);
        fd = connect_local(engine->port, 3000);
      }
      send_all(fd, request);
      replies += kept_reply(fd, closing);
    }
    close(fd);
    return replies;
  });
  EXPECT_EQ(answers, "HELLO\nHELLO\nHELLO\n");
  const std::vector<std::string> offered = hop.sign_ins();
  EXPECT_EQ(offered.size(), 3u);
  for (const std::string& sign_in : offered)
    EXPECT_EQ(sign_in, "Proxy-Authorization: Basic YWxpY2U6czNjcmV0");
  setting_int("force_http_10", 1, 1);
  force_http_10_reset();
}

// A real proxy asking for Basic credentials (tinyproxy "BasicAuth") carries
// requests as an HTTPS (CONNECT) hop and as a plain HTTP last hop.
TEST_F(ChainNames, TinyproxyWithBasicAuthCarriesRequests) {
  origin_server origin;
  ASSERT_TRUE(origin.start("127.0.0.168"));
  const uint16_t port = free_port("127.0.0.167");
  std::unique_ptr<peer_process> tiny(start_tinyproxy(
      "127.0.0.167", port, "", tinyproxy_settings("127.0.0.167") + "BasicAuth alice s3cret\n"));
  ASSERT_TRUE(tiny);
  const std::string line = "http://alice:s3cret@127.0.0.167:" + std::to_string(port);
  free(import_proxy_list(line.c_str(), 0));
  const std::string url = "http://127.0.0.168:" + std::to_string(origin.port) + "/bytes/5";
  const std::string request =
      "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.168:" + std::to_string(origin.port) + "\r\n\r\n";
  for (uint16_t type : {PT_HTTPS, PT_HTTP}) {
    SCOPED_TRACE(type);
    db_exec("%s", sql_chain_clear());
    chain_db_add_link(1, 5, type, ip_number("127.0.0.167"), port);
    chain_cache_clear();
    const int served = origin.requests();
    std::string answer = exchange(request);
    EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
    EXPECT_EQ(origin.requests(), served + 1);
    // Without the password tinyproxy says no.
    db_exec("UPDATE proxy SET auth_pass='' WHERE port=%d", port);
    chain_cache_clear();
    answer = exchange(request);
    EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
    EXPECT_EQ(origin.requests(), served + 1);
    db_exec("UPDATE proxy SET auth_pass='s3cret' WHERE port=%d", port);
  }
}

// A real SOCKS5 proxy asking for user/password (microsocks -u -P) carries
// requests with the stored credentials, and refuses them without.
TEST_F(ChainNames, MicrosocksWithLoginCarriesRequests) {
  origin_server origin;
  ASSERT_TRUE(origin.start("127.0.0.172"));
  const uint16_t port = free_port("127.0.0.173");
  std::unique_ptr<peer_process> socks(
      start_microsocks_login("127.0.0.173", port, "alice", "s3cret"));
  ASSERT_TRUE(socks);
  const std::string line = "socks5://alice:s3cret@127.0.0.173:" + std::to_string(port);
  free(import_proxy_list(line.c_str(), 0));
  db_exec("%s", sql_chain_clear());
  chain_db_add_link(1, 5, PT_SOCKS5, ip_number("127.0.0.173"), port);
  chain_cache_clear();
  const std::string request = "GET http://127.0.0.172:" + std::to_string(origin.port) +
                              "/bytes/5 HTTP/1.1\r\nHost: 127.0.0.172\r\n\r\n";
  std::string answer = exchange(request);
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_EQ(origin.requests(), 1);
  db_exec("UPDATE proxy SET auth_pass='wrong' WHERE port=%d", port);
  chain_cache_clear();
  answer = exchange(request);
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_EQ(origin.requests(), 1);
  char* refused = db_query_text("", "", "SELECT auth_refused FROM proxy WHERE port=%d", port);
  EXPECT_STREQ(refused, "1");
  free(refused);
}

}  // namespace
