// The proxy list scanner: which address and port pairs it takes from text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance/import.h"

namespace {

std::vector<std::string> pairs_of(const char* text, int limit = 0) {
  std::vector<std::string> out;
  import_scan(
      text, limit,
      [](uint32_t addr, uint16_t port, void* user) {
        auto* v = static_cast<std::vector<std::string>*>(user);
        v->push_back(std::to_string(addr & 0xFF) + "." + std::to_string((addr >> 8) & 0xFF) + "." +
                     std::to_string((addr >> 16) & 0xFF) + "." + std::to_string(addr >> 24) + ":" +
                     std::to_string(port));
      },
      &out);
  return out;
}

using V = std::vector<std::string>;

TEST(PanelImportScan, SeparatorsBetweenAddressAndPort) {
  EXPECT_EQ(pairs_of("1.2.3.4:8080"), V{"1.2.3.4:8080"});
  EXPECT_EQ(pairs_of("1.2.3.4 8080"), V{"1.2.3.4:8080"});
  EXPECT_EQ(pairs_of("<tr><td>1.2.3.4</td><td>8080</td></tr>"), V{"1.2.3.4:8080"});
  EXPECT_EQ(pairs_of("1.2.3.4:08080"), V{"1.2.3.4:8080"});
  EXPECT_EQ(pairs_of("1.2.3.4:8080\n5.6.7.8 port 3128\n"), (V{"1.2.3.4:8080", "5.6.7.8:3128"}));
}

TEST(PanelImportScan, AddressesAndPortsInARow) {
  EXPECT_EQ(pairs_of("1.2.3.4:3128 5.6.7.8:80"), (V{"1.2.3.4:3128", "5.6.7.8:80"}));
  EXPECT_EQ(pairs_of("1.2.3.4 5.6.7.8:80"), V{"5.6.7.8:80"});
  EXPECT_EQ(pairs_of("1.2.3.4\n5.6.7.8:80"), V{"5.6.7.8:80"});
  // Digits in a column between address and port are taken as the port.
  EXPECT_EQ(pairs_of("<td>1.2.3.4</td><td>US</td><td>99</td><td>8080</td>"), V{"1.2.3.4:99"});
  EXPECT_EQ(pairs_of("1.2.3.4"), V{});
  EXPECT_EQ(pairs_of(""), V{});
}

TEST(PanelImportScan, PortLimits) {
  EXPECT_EQ(pairs_of("1.2.3.4:65535"), V{});
  EXPECT_EQ(pairs_of("1.2.3.4:65534"), V{"1.2.3.4:65534"});
  EXPECT_EQ(pairs_of("1.2.3.4:0"), V{});
  EXPECT_EQ(pairs_of("1.2.3.4:99999999999999999999"), V{});
  EXPECT_EQ(pairs_of("1.2.3.4:21", 1), V{});
  EXPECT_EQ(pairs_of("1.2.3.4:21", 0), V{"1.2.3.4:21"});
  EXPECT_EQ(pairs_of("1.2.3.4:80", 1), V{"1.2.3.4:80"});
  // A refused port is scanned again as text: its digits start no address.
  EXPECT_EQ(pairs_of("1.2.3.4:70000 5.6.7.8:81"), V{"5.6.7.8:81"});
}

TEST(PanelImportScan, AddressForms) {
  EXPECT_EQ(pairs_of("1.2.3.256:80"), V{"1.2.3.0:80"});
  EXPECT_EQ(pairs_of("300.2.3.4:80"), V{"44.2.3.4:80"});
  EXPECT_EQ(pairs_of("v1.2.3.4.5:80"), V{"2.3.4.5:80"});  // the last three dots of a run
  EXPECT_EQ(pairs_of("1.2.3.:80 1.2:80"), V{});
  EXPECT_EQ(pairs_of("version 1.2.3.4 port 3128"), V{"1.2.3.4:3128"});
}

TEST(PanelImportScan, LongRunsAreScannedOnce) {
  std::string text(1 << 20, '7');
  text += ".1.2.3:8080";
  std::string dots(1 << 20, '.');
  dots += "1.2.3.4:81";
  EXPECT_EQ(pairs_of(text.c_str()).size(), 1u);
  EXPECT_EQ(pairs_of(dots.c_str()), V{"1.2.3.4:81"});
}

}  // namespace

namespace {

proxy_line line_of(const std::string& text, line_form* form) {
  proxy_line out{};
  *form = parse_proxy_line(text.data(), text.data() + text.size(), out);
  return out;
}

TEST(ProxyLines, SchemeAndSignInForms) {
  line_form form;
  proxy_line l = line_of("socks5://us%40er:p%3Ass@10.1.2.3:1080", &form);
  ASSERT_EQ(form, line_form::proxy);
  EXPECT_STREQ(l.user, "us@er");
  EXPECT_STREQ(l.pass, "p:ss");
  EXPECT_EQ(l.port, 1080);
  EXPECT_EQ(l.protocol, PT_SOCKS5);
  EXPECT_EQ(l.addr, 0x0302010Au);
  l = line_of("  user:pw@10.1.2.3:3128\r", &form);
  ASSERT_EQ(form, line_form::proxy);
  EXPECT_STREQ(l.user, "user");
  EXPECT_STREQ(l.pass, "pw");
  EXPECT_EQ(l.protocol, 0);
  l = line_of("HTTPS://10.1.2.3:8443/", &form);
  ASSERT_EQ(form, line_form::proxy);
  EXPECT_EQ(l.protocol, PT_HTTPS);
  EXPECT_EQ(l.user_length, 0);
  for (const char* scheme : {"socks4", "socks4a", "socks5h", "http"}) {
    line_of(std::string(scheme) + "://u:p@1.2.3.4:80", &form);
    EXPECT_EQ(form, line_form::proxy) << scheme;
  }
  // An empty password is a password all the same; an '@' in it is the last one.
  l = line_of("u:@1.2.3.4:80", &form);
  EXPECT_EQ(form, line_form::proxy);
  EXPECT_EQ(l.pass_length, 0);
  l = line_of("u:a@b@1.2.3.4:80", &form);
  EXPECT_STREQ(l.pass, "a@b");
}

TEST(ProxyLines, SkippedLinesSayWhy) {
  line_form form;
  line_of("ftp://1.2.3.4:21", &form);
  EXPECT_EQ(form, line_form::bad_scheme);
  line_of("socks5://u:p@proxy.example:1080", &form);
  EXPECT_EQ(form, line_form::bad_address);
  line_of("socks5://1.2.3.4", &form);
  EXPECT_EQ(form, line_form::bad_address);
  line_of("socks5://1.2.3.4:0", &form);
  EXPECT_EQ(form, line_form::bad_address);
  line_of("u%zz:p@1.2.3.4:80", &form);
  EXPECT_EQ(form, line_form::bad_credentials);
  line_of("u%00:p@1.2.3.4:80", &form);
  EXPECT_EQ(form, line_form::bad_credentials);
  line_of("nopassword@1.2.3.4:80", &form);
  EXPECT_EQ(form, line_form::bad_credentials);
  line_of(std::string("u:") + std::string(300, 'x') + "@1.2.3.4:80", &form);
  EXPECT_EQ(form, line_form::bad_credentials);
  // Free text stays free text: pages, mail addresses in sentences, bare pairs.
  line_of("1.2.3.4:8080", &form);
  EXPECT_EQ(form, line_form::plain);
  line_of("<a href=\"http://x/\">1.2.3.4</a> 8080", &form);
  EXPECT_EQ(form, line_form::plain);
  line_of("write to me@1.2.3.4:25 today", &form);
  EXPECT_EQ(form, line_form::plain);
}

}  // namespace
