#include "transport/upnp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace wxr::portmap {
namespace {

const SocketAddr kRouter = *SocketAddr::parse("192.168.1.1:1900");

TEST(Upnp, SsdpSearchText) {
  EXPECT_EQ(ssdp_search().size(), 137u);
  EXPECT_EQ(ssdp_search(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(Upnp, SsdpLocationTable) {
  struct Case {
    const char* answer;
    std::optional<std::string_view> location;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: "
       "http://192.168.1.1:5000/d.xml\r\n"
       "ST: x\r\n\r\n",
       "http://192.168.1.1:5000/d.xml"},
      {"HTTP/1.1 200 OK\nlocation:http://a/b\n", "http://a/b"},
      {"HTTP/1.1 200 OK\r\n  LoCaTiOn \t:  http://a/b  \r\n", "http://a/b"},
      {"Location: first\r\nLocation: second\r\n", "first"},
      {"Location: \r\n", ""},
      {"X-Location: http://a/b\r\nLocationX: c\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.answer), c.location) << c.answer;
}

TEST(Upnp, SplitUrlTable) {
  struct Case {
    const char* url;
    std::optional<Url> split;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", Url{"192.168.1.1:5000", "/rootDesc.xml"}},
      {"http://192.168.1.1/a/b?c", Url{"192.168.1.1:80", "/a/b?c"}},
      {"http://192.168.1.1", Url{"192.168.1.1:80", "/"}},
      {"http://router.lan:80/", Url{"router.lan:80", "/"}},
      {"http://", Url{":80", "/"}},
      {"https://192.168.1.1/", std::nullopt},
      {"HTTP://192.168.1.1/", std::nullopt},
      {"http:/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url(c.url), c.split) << c.url;
}

TEST(Upnp, XmlValueTable) {
  struct Case {
    const char* text;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"<a><b> x y \n</b></a>", "x y"},
      {"<b></b>", ""},
      {"<b>1</b><b>2</b>", "1"},
      {"<b attr=\"1\">x</b>", std::nullopt},
      {"<B>x</B>", std::nullopt},
      {"<u:b>x</u:b>", std::nullopt},
      {"</b>x<b>", std::nullopt},
      {"<b>never closed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_value(c.text, "b"), c.value) << c.text;
}

constexpr std::string_view kDescription = R"(HTTP/1.1 200 OK
Content-Type: text/xml

<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<serviceList><service>
  <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
  <controlURL>/ctl/L3F</controlURL>
</service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
  <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
  <controlURL>/ctl/CmnIfCfg</controlURL>
</service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
  <serviceType> urn:schemas-upnp-org:service:WANIPConnection:1 </serviceType>
  <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
  <controlURL>ctl/IPConn</controlURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>)";

TEST(Upnp, IgdControlFindsTheWanConnectionService) {
  EXPECT_EQ(igd_control(kDescription),
            (Control{"urn:schemas-upnp-org:service:WANIPConnection:1", "ctl/IPConn"}));
}

TEST(Upnp, IgdControlTable) {
  const std::string ppp =
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>/ppp</controlURL></service>";
  struct Case {
    const char* name;
    std::string text;
    std::optional<Control> control;
  };
  const Case cases[] = {
      {"ppp", ppp, Control{"urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp"}},
      {"first match decides, even without controlURL",
       "<service><serviceType>urn:x:WANIPConnection:1</serviceType></service>" + ppp, std::nullopt},
      {"controlURL of the next service is not borrowed",
       "<service><serviceType>urn:x:WANIPConnection:1</serviceType></service><service>"
       "<controlURL>/other</controlURL></service>",
       std::nullopt},
      {"service type that is not a plain URN",
       "<service><serviceType>urn:x:WANIPConnection:1\"\r\nX: y</serviceType>"
       "<controlURL>/c</controlURL></service>",
       std::nullopt},
      {"no service", "<root><device></device></root>", std::nullopt},
      {"malformed", "<service><serviceType>WANIPConnection<service><", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(igd_control(c.text), c.control) << c.name;
}

TEST(Upnp, ControlUrlTable) {
  struct Case {
    const char* control;
    std::optional<Url> at;
  };
  const Case cases[] = {
      {"ctl/IPConn", Url{"192.168.1.1:5000", "/ctl/IPConn"}},
      {"/ctl/IPConn", Url{"192.168.1.1:5000", "/ctl/IPConn"}},
      {"http://192.168.1.1:49000/upnp/control", Url{"192.168.1.1:49000", "/upnp/control"}},
      {"http://192.168.1.2:5000/ctl", std::nullopt},  // another device
      {"http://router.lan:5000/ctl", std::nullopt},   // a name, not an IP
      {"http://192.168.1.1:5000/a b", std::nullopt},  // breaks the request line
      {"ctl\r\nX-Injected: 1", std::nullopt},
      // Not "http://": taken as a relative path on the description host.
      {"https://192.168.1.9/ctl", Url{"192.168.1.1:5000", "/https://192.168.1.9/ctl"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_url(c.control, "192.168.1.1:5000", kRouter), c.at) << c.control;
  }
}

TEST(Upnp, DescriptionUrlMustBeTheResponder) {
  EXPECT_EQ(description_url("http://192.168.1.1:5000/d.xml", kRouter),
            (Url{"192.168.1.1:5000", "/d.xml"}));
  EXPECT_EQ(description_url("http://router.lan:5000/d.xml", kRouter), std::nullopt);
  EXPECT_EQ(description_url("http://192.168.1.7:5000/d.xml", kRouter), std::nullopt);
  EXPECT_EQ(description_url("http://192.168.1.1:99999/d.xml", kRouter), std::nullopt);
  // A responder outside the LAN ranges is refused even when it names itself.
  EXPECT_EQ(description_url("http://203.0.113.1:80/", *SocketAddr::parse("203.0.113.1:1900")),
            std::nullopt);
}

TEST(Upnp, ControlHostOkTable) {
  struct Case {
    const char* host;
    const char* responder;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.1:5000", "192.168.1.1:1900", true},
      {"10.0.0.1:1", "10.0.0.1:1900", true},
      {"127.0.0.1:80", "127.0.0.1:1", true},
      {"192.168.1.1", "192.168.1.1:1900", false},  // no port
      {"192.168.1.2:80", "192.168.1.1:1900", false},
      {"[::ffff:192.168.1.1]:80", "192.168.1.1:1900", false},  // another family
      {"8.8.8.8:80", "8.8.8.8:1900", false},                   // not a LAN address
      {"[fe80::1]:80", "[fe80::1]:1900", true},
      {"gateway:80", "192.168.1.1:1900", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_host_ok(c.host, *SocketAddr::parse(c.responder)), c.ok) << c.host;
  }
}

TEST(Upnp, IsLocalIpTable) {
  struct Case {
    const char* addr;
    bool local;
  };
  const Case cases[] = {
      {"10.1.2.3:0", true},       {"172.16.0.1:0", true},        {"172.31.255.255:0", true},
      {"172.32.0.1:0", false},    {"192.168.0.1:0", true},       {"169.254.9.9:0", true},
      {"127.0.0.5:0", true},      {"100.64.0.1:0", false},       {"8.8.8.8:0", false},
      {"[::1]:0", true},          {"[fd00::1]:0", true},         {"[fe80::1]:0", true},
      {"[2001:db8::1]:0", false}, {"[::ffff:10.0.0.1]:0", true}, {"[::ffff:8.8.8.8]:0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_ip(*SocketAddr::parse(c.addr)), c.local) << c.addr;
}

TEST(Upnp, SoapBodiesAreExact) {
  const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(soap("GetExternalIPAddress", st, {}),
            "<?xml version=\"1.0\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddress xmlns:u=\"" +
                st +
                "\"></u:GetExternalIPAddress>"
                "</s:Body></s:Envelope>");
  const std::string add =
      soap("AddPortMapping", st, add_port_mapping_args(5000, {192, 168, 1, 23}));
  EXPECT_NE(add.find("<u:AddPortMapping xmlns:u=\"" + st +
                     "\"><NewRemoteHost></NewRemoteHost>"
                     "<NewExternalPort>5000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                     "<NewInternalPort>5000</NewInternalPort>"
                     "<NewInternalClient>192.168.1.23</NewInternalClient>"
                     "<NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>Wexmor</NewPortMappingDescription>"
                     "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping>"),
            std::string::npos)
      << add;
}

TEST(Upnp, HttpRequestsAreExact) {
  EXPECT_EQ(http_get("/d.xml", "192.168.1.1:5000"),
            "GET /d.xml HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(
      http_soap("/ctl", "192.168.1.1:5000", "urn:x:WANIPConnection:1", "AddPortMapping", "<x/>"),
      "POST /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\n"
      "Content-Type: text/xml; charset=\"utf-8\"\r\n"
      "SOAPAction: \"urn:x:WANIPConnection:1#AddPortMapping\"\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\n<x/>");
}

TEST(Upnp, HttpOkTable) {
  struct Case {
    const char* response;
    bool ok;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n", true},
      {"HTTP/1.1 200", true},
      {"HTTP/1.1 200\r\n", true},
      {"HTTP/1.1 500 Internal Server Error\r\n", false},
      {"HTTP/1.1 2000 OK", false},
      {"HTTP/1.1 20", false},
      {"http/1.1 200 OK", false},
      {"HTTP/2 200 OK", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_ok(c.response), c.ok) << c.response;
}

TEST(Upnp, ExternalIpTable) {
  struct Case {
    const char* response;
    std::optional<std::string> ip;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress> 203.0.113.9 </NewExternalIPAddress>",
       "203.0.113.9:0"},
      {"<NewExternalIPAddress>2001:db8::9</NewExternalIPAddress>", "[2001:db8::9]:0"},
      {"<NewExternalIPAddress></NewExternalIPAddress>", std::nullopt},
      {"<NewExternalIPAddress>203.0.113.9:80</NewExternalIPAddress>", std::nullopt},
      {"<NewExternalIPAddress>203.000.113.9</NewExternalIPAddress>", std::nullopt},
      {"<NewExternalIPAddress>router</NewExternalIPAddress>", std::nullopt},
      {"<u:NewExternalIPAddress>203.0.113.9</u:NewExternalIPAddress>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ip = external_ip(c.response);
    EXPECT_EQ(ip ? std::optional(ip->to_string()) : std::nullopt, c.ip) << c.response;
  }
}

TEST(Upnp, Utf8Table) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
      {"a\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(as_bytes(c.bytes)), c.ok) << c.bytes;
}

}  // namespace
}  // namespace wxr::portmap
