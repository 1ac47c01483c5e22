// The panel commands against a real database file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "chain/failover.h"
#include "chain/select.h"
#include "db/db.h"
#include "maintenance/checker.h"
#include "maintenance/import.h"
#include "maintenance/myip.h"
#include "maintenance/scheduler.h"
#include "panel/commands.h"
#include "tests/support/db_temp.h"
#include "tests/support/panel_support.h"

namespace {

class PanelCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(panel_test_db()); }
  void TearDown() override { db_close(); }

  // The reply of panel_ajax for a body, "" when it gives none.
  static std::string ajax(const std::string& body, const std::string& query = "") {
    param_spans s{};
    s.span[0] = {query.data(), query.size()};
    s.span[1] = {body.data(), body.size()};
    char* reply = panel_ajax(s);
    std::string out = reply ? reply : "";
    free(reply);
    return out;
  }
};

TEST_F(PanelCommands, UploadCountsAndAddsNewPairsOnly) {
  std::string list = "type=upload_proxy&list=1.2.3.4%3A8080%0D%0A5.6.7.8+port+3128";
  EXPECT_EQ(ajax(list), "ajax_callback(\"upload_proxy\",{count:2, added:2});\n");
  EXPECT_EQ(ajax(list), "ajax_callback(\"upload_proxy\",{count:2, added:0});\n");
  EXPECT_EQ(db_lines("SELECT ip,port,type,blocked FROM proxy ORDER BY port"),
            "134678021,3128,0,0\n67305985,8080,0,0");
  // 1.2.3.4 is 67305985 read low byte first: it went with 8080.
  EXPECT_EQ(db_lines("SELECT port FROM proxy WHERE ip=67305985"), "8080");
}

TEST_F(PanelCommands, UploadEdgeCases) {
  EXPECT_EQ(ajax("type=upload_proxy&list=1.2.3.4%0A5.6.7.8:80"),
            "ajax_callback(\"upload_proxy\",{count:1, added:1});\n");
  EXPECT_EQ(db_lines("SELECT ip,port FROM proxy"), "134678021,80");
  EXPECT_EQ(ajax("type=upload_proxy&list=9.9.9.9:65535+9.9.9.8:0"),
            "ajax_callback(\"upload_proxy\",{count:0, added:0});\n");
  EXPECT_EQ(ajax("type=upload_proxy&list=1.2.3.256:80"),
            "ajax_callback(\"upload_proxy\",{count:1, added:1});\n");
  EXPECT_EQ(db_lines("SELECT count(*) FROM proxy WHERE ip=197121 AND port=80"), "1");
  // An empty or missing list gives no value: the page gets the ping.
  EXPECT_EQ(ajax("type=upload_proxy&list="), "");
  EXPECT_EQ(ajax("type=upload_proxy"), "");
  // A quote in the text cannot reach the statements.
  EXPECT_EQ(ajax("type=upload_proxy&list=%27%3B+DROP+TABLE+proxy%3B--+4.4.4.4:81"),
            "ajax_callback(\"upload_proxy\",{count:1, added:1});\n");
  EXPECT_EQ(db_lines("SELECT count(*) FROM proxy"), "3");
}

TEST_F(PanelCommands, ImportSummaryWithTheLowerLimit) {
  char* summary = import_proxy_list("1.2.3.4:21 1.2.3.5:8080", 1);
  EXPECT_STREQ(summary, "{count:1, added:1}");
  free(summary);
  summary = import_proxy_list(nullptr, 0);
  EXPECT_STREQ(summary, "{count:0, added:0}");
  free(summary);
}

TEST_F(PanelCommands, LoadProxyFiltersAndOrders) {
  EXPECT_EQ(ajax("type=load_proxy&blocked=0"), "ajax_callback(\"load_proxy\",null);\n");
  db_exec("INSERT INTO proxy(ip,port,type,rank,host) VALUES(16909060,80,92,5,'a\"b')");
  db_exec("INSERT INTO proxy(ip,port,type,rank) VALUES(16909061,81,88,9)");
  db_exec("INSERT INTO proxy(ip,port,type,rank) VALUES(16909062,82,1,1)");
  EXPECT_EQ(ajax("type=load_proxy&blocked=0&live=1&filter=24&anon=2"),
            "ajax_callback(\"load_proxy\",[[16909060,80,92,0,5,0,0,0,\"a\\\"b\",\"\",0,0]]);\n");
  EXPECT_EQ(ajax("type=load_proxy&blocked=0&live=0&dead=1"),
            "ajax_callback(\"load_proxy\",[[16909062,82,1,0,1,0,0,0,\"\",\"\",0,0]]);\n");
  std::string ordered = ajax("type=load_proxy&order=rank+DESC");
  EXPECT_LT(ordered.find("16909061"), ordered.find("16909060"));
  EXPECT_LT(ordered.find("16909060"), ordered.find("16909062"));

  db_exec("CREATE TABLE x(a)");
  std::string injected = ajax("type=load_proxy&order=ip%3B+DROP+TABLE+x");
  EXPECT_EQ(injected.rfind("ajax_callback(\"load_proxy\",[[", 0), 0u);
  EXPECT_EQ(db_lines("SELECT count(*) FROM sqlite_master WHERE name='x'"), "1");
  EXPECT_EQ(db_lines("SELECT count(*) FROM proxy"), "3");
}

TEST_F(PanelCommands, BlockAndUnblock) {
  db_exec("INSERT INTO proxy(ip,port) VALUES(16909060,80)");
  EXPECT_EQ(ajax("type=block_proxy&block=0&ip=16909060&port=80"),
            "ajax_callback(\"block_proxy\",{block:0, ip:16909060, port:80});\n");
  EXPECT_EQ(db_lines("SELECT blocked FROM proxy"), "1");
  EXPECT_EQ(ajax("type=load_proxy&blocked=0"), "ajax_callback(\"load_proxy\",null);\n");
  EXPECT_NE(ajax("type=load_proxy&blocked=1").find("16909060"), std::string::npos);
  char* reply = proxy_block(1, 16909060, 80);
  EXPECT_STREQ(reply, "{block:1, ip:16909060, port:80}");
  free(reply);
  EXPECT_EQ(db_lines("SELECT blocked FROM proxy"), "0");
  // An address above 2^31 keeps its value.
  reply = proxy_block(0, 4294967295u, 1);
  EXPECT_STREQ(reply, "{block:0, ip:4294967295, port:1}");
  free(reply);
}

TEST_F(PanelCommands, SettingsAndSave) {
  std::string reply = ajax("type=settings");
  EXPECT_EQ(reply.rfind("ajax_callback(\"settings\",{chain:[[1,3,92,0,0]], ", 0), 0u) << reply;
  EXPECT_NE(reply.find(", saved:0, now:"), std::string::npos);

  EXPECT_TRUE(chain_remote_names());  // names travel unless switched off
  reply = ajax("type=save_settings&num=0&log_level=2&force_http_10=1&remote_dns=1");
  EXPECT_EQ(reply.rfind("ajax_callback(\"settings\",{chain:null, ", 0), 0u) << reply;
  EXPECT_NE(reply.find("remote_dns:1"), std::string::npos);
  EXPECT_TRUE(chain_remote_names());
  EXPECT_NE(reply.find("saved:1, now:"), std::string::npos);
  EXPECT_NE(reply.find("log_level:2"), std::string::npos);
  EXPECT_NE(reply.find("force_http_10:1"), std::string::npos);
  EXPECT_EQ(db_lines("SELECT count(*) FROM chain"), "0");

  reply = ajax(
      "type=save_settings&num=2&selection0=5&flags0=8&ip0=16909060&port0=1080&selection1=1&"
      "flags1=92&download_urls=+http%3A%2F%2Fa%2Fx%0D%0A%0D%0A++http%3A%2F%2Fb%2Fy+&"
      "log_dir=%2Fvar%2Flog%2F+my++logs+");
  EXPECT_EQ(db_lines("SELECT position,selection,flags,ip,port FROM chain ORDER BY position"),
            "0,5,8,16909060,1080\n1,1,92,0,0");
  EXPECT_NE(reply.find("{chain:[[0,5,8,16909060,1080],[1,1,92,0,0]], "), std::string::npos);
  char urls[256] = "";
  setting_str("download_urls", urls, sizeof urls, 0);
  EXPECT_STREQ(urls, "http://a/x\nhttp://b/y");
  char dir[256] = "";
  setting_str("log_dir", dir, sizeof dir, 0);
  EXPECT_STREQ(dir, "/var/log/ my logs");
  EXPECT_NE(reply.find("download_urls:\"http://a/x\\nhttp://b/y\""), std::string::npos);
  // Absent fields keep their stored values ("merovane ctl set" sends one).
  EXPECT_EQ(setting_int("log_level", 9, 0), 2);
  ajax("type=save_settings&delete_dead=1");
  EXPECT_EQ(db_lines("SELECT count(*) FROM chain"), "2");  // no "num": the chain stays
  EXPECT_EQ(setting_int("delete_dead", 9, 0), 1);
  // "remote_dns" is saved when named, and takes effect at once.
  ajax("type=save_settings&remote_dns=0");
  EXPECT_EQ(setting_int("remote_dns", 9, 0), 0);
  EXPECT_FALSE(chain_remote_names());

  // A huge link count stays bounded.
  ajax("type=save_settings&num=4000000000");
  EXPECT_EQ(db_lines("SELECT count(*) FROM chain"), "29");
}

// The checker location, the retry count and the chain take effect at once.
TEST_F(PanelCommands, SavingTakesEffectAtOnce) {
  checker_location_reset();
  scheduler_reset();
  public_addr = 0x04030201;
  static hop stale[2] = {};
  chain_cache = chain_cache_record{stale, 1, 0, 0, 0, 0};
  std::string reply = ajax(
      "type=save_settings&num=0&url_checker=+http%3A%2F%2F127.0.0.81%2Fa+%0D%0Ahttp%3A%2F%2F"
      "127.0.0.82%2Fb%0A&chain_retries=9");
  EXPECT_EQ(chain_cache.hops, nullptr);  // the next client builds the new chain
  EXPECT_NE(reply.find("url_checker:\"http://127.0.0.81/a\\nhttp://127.0.0.82/b\""),
            std::string::npos)
      << reply;
  EXPECT_STREQ(checker_url(), "http://127.0.0.81/a");
  EXPECT_EQ(public_addr, 0u);  // asked for again, from the new checker
  EXPECT_TRUE(myip_due_now);
  EXPECT_EQ(chain_retries(), 5);  // kept within 0-5
  EXPECT_NE(reply.find("chain_retries:5"), std::string::npos) << reply;

  // The same checker saved again moves nothing; a form without the fields
  // leaves them alone.
  public_addr = 0x04030201;
  myip_due_now = false;
  ajax(
      "type=save_settings&num=0&url_checker=http%3A%2F%2F127.0.0.81%2Fa%0Ahttp%3A%2F%2F127.0.0.82%"
      "2Fb");
  ajax("type=save_settings&num=0");
  EXPECT_EQ(public_addr, 0x04030201u);
  EXPECT_FALSE(myip_due_now);
  EXPECT_EQ(setting_int("chain_retries", 0, 0), 5);
  ajax("type=save_settings&num=0&chain_retries=-1");
  EXPECT_EQ(chain_retries(), 0);
  checker_location_reset();
}

}  // namespace

namespace {

// Credentials come in with the list and stay in the database: the panel
// sees the user and that there is a password, never the password.
TEST_F(PanelCommands, UploadWithCredentialsAndListingWithoutPasswords) {
  const std::string list =
      "socks5://alice:s%3Dcr3t@1.2.3.4:1080%0Abob:hunter2@5.6.7.8:3128%0Aftp://9.9.9.9:21%0A"
      "socks5://x:y@name.example:1080%0Au%25zz:p@9.9.9.8:80%0A10.0.0.1:8080";
  EXPECT_EQ(ajax("type=upload_proxy&list=" + list),
            "ajax_callback(\"upload_proxy\",{count:3, added:3, credentials:2, skipped:3, "
            "bad_scheme:1, bad_address:1, bad_credentials:1});\n");
  EXPECT_EQ(db_lines("SELECT auth_user,auth_pass FROM proxy WHERE port=1080"), "alice,s=cr3t");
  const std::string listing = ajax("type=load_proxy&filter=0&live=0&dead=0&blocked=0&anon=0");
  EXPECT_NE(listing.find("\"alice\",1,0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"bob\",1,0"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("s=cr3t"), std::string::npos);
  EXPECT_EQ(listing.find("hunter2"), std::string::npos);
  EXPECT_EQ(listing.find("cr3t"), std::string::npos);
  // New credentials for a known proxy replace the old ones.
  ajax("type=upload_proxy&list=socks5://alice:other@1.2.3.4:1080");
  EXPECT_EQ(db_lines("SELECT auth_user,auth_pass FROM proxy WHERE port=1080"), "alice,other");
  EXPECT_EQ(db_lines("SELECT count(*) FROM proxy"), "3");
}

}  // namespace
