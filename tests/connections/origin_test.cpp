/*
 * Runs connections::origin_of over a table of URLs and compares each answer with the expected
 * scheme, host and port text, or with no answer at all. The rows cover letter case, default ports,
 * user info, the number forms of IPv4, shortened IPv6 and non-ASCII hosts. One loop walks the
 * table, and a failing row prints its URL.
 */
#include <gtest/gtest.h>

#include "connections/connections.hpp"

namespace {

TEST(Origin, FollowsTheBrowserReading) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: none
  } cases[] = {
      {"https://fusion.example.com/fscmUI/faces", "https://fusion.example.com"},
      {"  HTTPS://Fusion.EXAMPLE.com:443/x?y#z \n", "https://fusion.example.com"},
      {"http://host.example.com:80", "http://host.example.com"},
      {"http://host.example.com:443", "http://host.example.com:443"},
      {"https://host.example.com:8080/", "https://host.example.com:8080"},
      {"https://host.example.com:08080/", "https://host.example.com:8080"},
      {"https://host.example.com:/", "https://host.example.com"},
      {"https://host.example.com:65536/", nullptr},
      {"https://user:pw@Host.example.com/", "https://host.example.com"},
      {"https://[2001:DB8:0:0:0:0:0:1]:8443/p", "https://[2001:db8::1]:8443"},
      {"http://[::1]/", "http://[::1]"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1"},
      {"http://0177.0.0.01:8080/", "http://127.0.0.1:8080"},
      {"http://1.2.3/", "http://1.2.0.3"},
      {"http://4294967295/", "http://255.255.255.255"},
      {"http://1.2.3.4./", "http://1.2.3.4"},
      {"http://4294967296/", nullptr},
      {"http://999.1.1.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"https://example.123/", nullptr},
      {"https://example.0x1/", nullptr},
      {"https://123.example/", "https://123.example"},
      {"http://1.2.3.4.example.com:81/x", "http://1.2.3.4.example.com:81"},
      {"https://user@10.0.0.1.nip.io/", "https://10.0.0.1.nip.io"},
      {"foo://1.2.3.4.5:7/", "foo://1.2.3.4.5:7"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example"},
      {"https://EXAMPLE.com\\path", "https://example.com"},
      {"https:example.com/x", "https://example.com"},
      {"wss://chat.example.com:443", "wss://chat.example.com"},
      {"foo://Some.Host:99/x", "foo://some.host:99"},
      {"\xE2\x80\x83https://host.example.com\xE3\x80\x80", "https://host.example.com"},
      {"https://ho st.example.com/", nullptr},
      {"https://", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"data:text/plain,hello", nullptr},
      {"file:///etc/hosts", nullptr},
      {"fusion.example.com", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto o = connections::origin_of(c.url);
    if (c.origin) {
      EXPECT_EQ(o.value_or("<none>"), c.origin) << c.url;
    } else {
      // The dereference runs just when the check fails, and then a value exists, because gtest
      // evaluates the streamed text after a failed check.
      EXPECT_FALSE(o.has_value()) << c.url << " -> " << *o;
    }
  }
}

}  // namespace
