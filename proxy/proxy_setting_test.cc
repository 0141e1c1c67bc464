#include "proxy/proxy_setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

TEST(ProxySettingTest, ParsesTheFormsASettingMayTake) {
  struct Row {
    const char* text;
    ProxyChoice choice;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* password;
  };
  const Row rows[] = {
      {"", ProxyChoice::kDirect, "", 80, "", ""},
      {"direct", ProxyChoice::kDirect, "", 80, "", ""},
      {"DIRECT", ProxyChoice::kDirect, "", 80, "", ""},
      {"proxy.corp", ProxyChoice::kProxy, "proxy.corp", 80, "", ""},
      {"10.1.2.3:3128", ProxyChoice::kProxy, "10.1.2.3", 3128, "", ""},
      {"http://proxy:8080/", ProxyChoice::kProxy, "proxy", 8080, "", ""},
      {"HTTP://proxy:8080", ProxyChoice::kProxy, "proxy", 8080, "", ""},
      {"bob@proxy", ProxyChoice::kProxy, "proxy", 80, "bob", ""},
      {"http://bob:s3cret@proxy:3128", ProxyChoice::kProxy, "proxy", 3128, "bob", "s3cret"},
      {"CORP%5Cbob:p%40ss%3Aw%25rd@proxy:3128", ProxyChoice::kProxy, "proxy", 3128, "CORP\\bob",
       "p@ss:w%rd"},
      {"bob:a@b@proxy", ProxyChoice::kProxy, "proxy", 80, "bob", "a@b"},
      // The bytes next to the control ranges decode: a blank, '~', and bytes past DEL.
      {"b%20ob:%7e%7E@proxy", ProxyChoice::kProxy, "proxy", 80, "b ob", "~~"},
      {"bob:%80%C3%A9%ff@proxy", ProxyChoice::kProxy, "proxy", 80, "bob", "\x80\xC3\xA9\xFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ProxySetting setting;
    ASSERT_TRUE(ParseProxySetting(row.text, &setting));
    EXPECT_EQ(setting.choice, row.choice);
    if (row.choice != ProxyChoice::kProxy) continue;
    EXPECT_EQ(setting.proxy.host, row.host);
    EXPECT_EQ(setting.proxy.port, row.port);
    EXPECT_EQ(setting.proxy.user, row.user);
    EXPECT_EQ(setting.proxy.password, row.password);
  }
  ProxySetting automatic;
  automatic.choice = ProxyChoice::kDirect;
  ASSERT_TRUE(ParseProxySetting(nullptr, &automatic));
  EXPECT_EQ(automatic.choice, ProxyChoice::kAutomatic);
}

TEST(ProxySettingTest, RefusesMalformedSettingsAndChangesNothing) {
  const char* const rows[] = {
      "https://proxy:443",      // a scheme the library does not speak
      "socks5://proxy:1080",    //
      "proxy:0",                // ports 1 to 65535
      "proxy:65536",            //
      "proxy:80x",              //
      "proxy:",                 //
      ":3128",                  // no host
      "@proxy",                 // an empty user
      "bob@",                   //
      "pro xy",                 // a blank, a control byte or a byte of no name
      "proxy\r\nX-Evil: 1",     //
      "prox\x7fy",              //
      "proxy/path",             //
      "a%zz@proxy",             // a broken escape
      "a%4@proxy",              //
      "bob:x%0d%0aX: 1@proxy",  // an escape that would end the field it goes in
      "b%3Aob:x@proxy",         // a ':' in the user would move the password
      "bob:x%7F@proxy",         // DEL, NUL, the last C0 byte, a tab: in either half
      "bob:x%7f@proxy",         //
      "b%7Fob:x@proxy",         //
      "bob:%00@proxy",          //
      "b%00ob@proxy",           //
      "bob:x%1F@proxy",         //
      "bob:x%09@proxy",         //
      "bob:x%@proxy",           // an escape cut short at the end of either half
      "bob%@proxy",             //
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    ProxySetting setting;
    setting.choice = ProxyChoice::kProxy;
    setting.proxy.host = "kept";
    EXPECT_FALSE(ParseProxySetting(text, &setting));
    EXPECT_EQ(setting.choice, ProxyChoice::kProxy);
    EXPECT_EQ(setting.proxy.host, "kept");
  }
}

TEST(ProxySettingTest, NoProxyMatchesNamesTheirSubdomainsAddressesAndRanges) {
  struct Row {
    const char* list;
    const char* server;
    bool matches;
  };
  const Row rows[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "a.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"EXAMPLE.com", "Svc.Example.COM", true},
      {"example.com", "example.com.", true},
      {"one.test, two.test ,three.test", "x.two.test", true},
      {"one.test,,", "two.test", false},
      {"", "example.com", false},
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.70", false},
      {"203.0.113.0/24", "203.0.113.200", true},
      {"203.0.113.0/24", "203.0.114.1", false},
      {"10.0.0.0/8,192.168.0.0/16", "10.200.3.4", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"203.0.113.0/33", "203.0.113.1", false},
      {"203.0.113.0/24", "name.example", false},
      {"example.com", "203.0.113.7", false},
      {"*.example.com", "a.example.com", false},  // curl takes no patterns but "*" alone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.list) + " / " + row.server);
    EXPECT_EQ(NoProxyMatches(row.list, row.server), row.matches);
  }
}

TEST(ProxySettingTest, BypassListMatchesLocalNamesWildcardsAndExactEntries) {
  struct Row {
    const char* list;
    const char* server;
    bool matches;
  };
  const Row rows[] = {
      {"<local>", "intranet", true},
      {"<local>", "intranet.corp", false},
      {"<local>", "10.1.2.3", false},
      {"*.corp.example", "svc.corp.example", true},
      {"*.corp.example", "corp.example", false},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.70", false},
      {"*example*", "www.example.org", true},
      {"a.test;B.TEST; c.test", "b.test", true},
      {"a.test b.test,c.test", "c.test", true},
      {"http://svc.test", "svc.test", true},
      {"svc.test", "svc.test.evil", false},
      {"", "svc.test", false},
      {"*", "anything", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.list) + " / " + row.server);
    EXPECT_EQ(BypassListMatches(row.list, row.server), row.matches);
  }
}

TEST(ProxySettingTest, ProxyListsOfScriptsAndWinHttpKeepTheirOrder) {
  struct Row {
    const char* list;
    const char* entries;  // "host:port" or "DIRECT", joined by ' '
  };
  const Row rows[] = {
      {"PROXY a:3128; PROXY b:8080; DIRECT", "a:3128 b:8080 DIRECT"},
      {"proxy a:3128;direct", "a:3128 DIRECT"},
      {"SOCKS s:1080; PROXY a; HTTPS h:443", "a:80"},
      {"HTTP a:3128", "a:3128"},
      {"DIRECT", "DIRECT"},
      {"a:3128;b:8080", "a:3128 b:8080"},
      {"a:3128 b:8080", "a:3128 b:8080"},
      {"http=a:3128;https=b:8443", "a:3128"},
      {"https=b:8443;http=http://a:3128", "a:3128"},
      {"bob:pw@a:3128", "a:3128"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    std::vector<ProxyListEntry> entries;
    ASSERT_TRUE(ParseProxyList(row.list, &entries));
    std::string got;
    for (const ProxyListEntry& e : entries) {
      if (!got.empty()) got += ' ';
      got += e.direct ? "DIRECT" : ProxyAddressText(e.proxy);
    }
    EXPECT_EQ(got, row.entries);
  }
  for (const char* list : {"", " ; ", "SOCKS s:1080", "https=b:8443", "PROXY pro xy:1"}) {
    SCOPED_TRACE(list);
    std::vector<ProxyListEntry> entries;
    EXPECT_FALSE(ParseProxyList(list, &entries));
  }
}

TEST(ProxySettingTest, BasicCredentialsAreBase64OfUserAndPassword) {
  ProxyEndpoint proxy;
  proxy.host = "p";
  proxy.user = "Aladdin";
  proxy.password = "open sesame";
  EXPECT_EQ(BasicCredentials(proxy), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  proxy.user = "ab";
  proxy.password = "";
  EXPECT_EQ(BasicCredentials(proxy), "YWI6");
  proxy.password = "c";
  EXPECT_EQ(BasicCredentials(proxy), "YWI6Yw==");
}

}  // namespace
}  // namespace tarvo
