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
      EXPECT_FALSE(o.has_value()) << c.url << " -> " << *o;
    }
  }
}

}  // namespace
