// Tests of URL forms and splitting, percent escapes, hexadecimal lines and Base64.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/text/enc.h"

namespace {

TEST(SplitUrl, PartsAndBits) {
  const u32 all = URL_SCHEME | URL_USER | URL_PASSWORD | URL_HOST | URL_PORT | URL_PATH | URL_QUERY;
  struct Case {
    const char* url;
    u32 bits;
    const char* parts;  // scheme|user|password|host|port|path|query
  } cases[] = {
      {"ftp://anna:geheim@ftp.example.org:2121/pub/files?mode=a", all,
       "ftp|anna|geheim|ftp.example.org|2121|/pub/files|mode=a"},
      {"sftp://server", URL_SCHEME | URL_HOST, "sftp|||server|0||"},
      // "@" and ":" inside the login are escaped; a raw "@" in the user splits at the last one.
      {"ftp://max%40firma.de:p%3Ass%25w@host/Ordner%20mit/M%C3%A4rz",
       URL_SCHEME | URL_USER | URL_PASSWORD | URL_HOST | URL_PATH,
       "ftp|max@firma.de|p:ss%w|host|0|/Ordner mit/M\xC3\xA4rz|"},
      {"/home/anna/daten", URL_PATH, "||||0|/home/anna/daten|"},
      {"C:\\Daten\\a.txt", URL_PATH, "||||0|C:\\Daten\\a.txt|"},
      {"sftp://[::1]:2222/tmp", URL_SCHEME | URL_HOST | URL_PORT | URL_PATH, "sftp|||::1|2222|/tmp|"},
      {"ftp://host:99999/x", URL_SCHEME | URL_HOST | URL_PATH, "ftp|||host|0|/x|"},
      // Disk hosts come escaped; splitting decodes them.
      {"disk://%2Fsrv%2Fstick.img:2/0/daten", URL_SCHEME | URL_HOST | URL_PORT | URL_PATH,
       "disk|||/srv/stick.img|2|/0/daten|"},
      {"smb://FIRMA\\anna@fileserver/share", URL_SCHEME | URL_USER | URL_HOST | URL_PATH,
       "smb|FIRMA\\anna||fileserver|0|/share|"},
  };
  for (const Case& c : cases) {
    char host[256], user[64], password[64], scheme[16], path[256], query[128];
    int port = -1;
    const u32 bits = EncSplitUrlA(c.url, host, sizeof host, user, password, &port, scheme, path, sizeof path,
                                  query, sizeof query);
    EXPECT_EQ(c.bits, bits) << c.url;
    EXPECT_EQ(c.parts, std::string(scheme) + "|" + user + "|" + password + "|" + host + "|" +
                           std::to_string(port) + "|" + path + "|" + query);
  }
  // Null buffers skip their parts; a part is cut to its buffer.
  char user[64];
  const std::string longUser = "ftp://" + std::string(100, 'u') + "@h/";
  EncSplitUrlA(longUser.c_str(), nullptr, 0, user, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  EXPECT_EQ(std::string(63, 'u'), user);
}

TEST(UrlForm, OneLetterBeforeAColonIsADriveWhateverFollows) {
  const struct {
    const char* text;
    UrlForm form;
    const char* scheme;
  } cases[] = {
      {"/home/anna", URL_FORM_PATH, ""},
      {"daten/a.txt", URL_FORM_PATH, ""},
      {"ab:c", URL_FORM_PATH, ""},
      {"1:\\x", URL_FORM_PATH, ""},
      {"ftp:/h/x", URL_FORM_PATH, ""},
      {"", URL_FORM_PATH, ""},
      {"C:", URL_FORM_DRIVE, ""},
      {"c:\\Daten", URL_FORM_DRIVE, ""},
      {"D:/x", URL_FORM_DRIVE, ""},
      {"C:daten", URL_FORM_DRIVE, ""},
      {"c://server/x", URL_FORM_DRIVE, ""},  // one letter is no scheme
      {"Z://", URL_FORM_DRIVE, ""},
      {"\\\\server\\share", URL_FORM_UNC, ""},
      {"//server/share", URL_FORM_UNC, ""},
      {"ftp://h/x", URL_FORM_URL, "ftp"},
      {"FTP://h", URL_FORM_URL, "FTP"},
      {"svn+ssh://h/x", URL_FORM_URL, "svn+ssh"},
      {"ab://x", URL_FORM_URL, "ab"},
      {"file:///home/anna", URL_FORM_URL, "file"},
      {"file://C:/Daten", URL_FORM_URL, "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncUrlForm(c.text), c.form) << c.text;
    EXPECT_EQ(EncUrlScheme(c.text), c.scheme) << c.text;
    // Splitting finds a scheme exactly where the form is a URL.
    char scheme[16];
    const u32 bits = EncSplitUrlA(c.text, nullptr, 0, nullptr, nullptr, nullptr, scheme, nullptr, 0, nullptr, 0);
    EXPECT_EQ((bits & URL_SCHEME) != 0, c.form == URL_FORM_URL) << c.text;
    EXPECT_STREQ(scheme, c.scheme) << c.text;
  }
  // A file URL's path: a local one keeps its "/", a drive after "://" is all path.
  char path[64];
  EncSplitUrlA("file:///home/anna", nullptr, 0, nullptr, nullptr, nullptr, nullptr, path, sizeof path, nullptr, 0);
  EXPECT_STREQ(path, "/home/anna");
  EncSplitUrlA("file://C:/Daten", nullptr, 0, nullptr, nullptr, nullptr, nullptr, path, sizeof path, nullptr, 0);
  EXPECT_STREQ(path, "C:/Daten");
}

TEST(UrlKind, SchemesPlainPathsAndArchives) {
  const struct {
    const char* path;
    int kind;        // bUrlOnly FALSE
    int urlOnly;     // bUrlOnly TRUE
  } cases[] = {
      {"FTP://h/x", 1, 1},
      {"ftp://anna:geheim@192.168.0.9:2121/pub", 1, 1},
      {"sftp://u@h/x", 2, 2},
      {"file:///home/anna", 3, 3},
      {"smb://srv/share", 3, 3},
      {"disk://%2Fsrv%2Fa.img/0/x", 5, 5},
      {"CtlComm://plc/x", 6, 6},
      {"arch://x.zip", 0, 0},
      {"ssh://h/x", 0, 0},  // only a caller that passes kind 7 reaches ssh
      {"ftps://h/x", 0, 0},
      {"http://h/x", 0, 0},
      {"/home/anna/daten", 3, 0},
      {"daten/sub", 3, 0},
      {"x.zip", 3, 0},  // the first mask: a zip is a folder of its own
      {"/srv/x.TGZ", 0, 0},
      {"a.tar", 0, 0},
      {"a.tar.gz/", 3, 0},
      {"a%2Etar", 0, 0},  // matched as decoded
      {"C:\\Daten", 3, 0},
      {"\\\\srv\\share", 3, 0},
      {"ssh:/h/x", 3, 0},  // no "//": a local path by kind; callers check the scheme first
      {"", 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetUrlKind(c.path, FALSE), c.kind) << c.path;
    EXPECT_EQ(GetUrlKind(c.path, TRUE), c.urlOnly) << c.path;
  }
  EXPECT_EQ(GetUrlKind(nullptr, FALSE), 3);
}

TEST(UrlKind, SchemesThatNameNoConnectionNeverPassForPaths) {
  const struct {
    const char* text;
    const char* scheme;
  } cases[] = {
      {"ssh:/host/x", "ssh"}, {"ssh://host/x", "ssh"}, {"ftps://h/x", "ftps"}, {"file:/tmp/x", "file"},
      {"FTP:/h", "FTP"},      {"arch://x.zip", "arch"}, {"svn+ssh://h", "svn+ssh"}, {"ab:c", "ab"},
      {"ftp://h/x", ""},      {"SFTP://h", ""},         {"file:///x", ""},          {"smb://s/x", ""},
      {"disk://i/0", ""},     {"ctlcomm://p", ""},      {"c:/x", ""},               {"C:\\x", ""},
      {"/a:b/c", ""},         {"12:30.log", ""},        {"daten", ""},              {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUrlUnknownScheme(c.text), c.scheme) << c.text;
}

TEST(UrlPassword, IsShownAsStarsWhereverAUrlStands) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Quelle: ftp://anna:geheim@ftp.example.org/pub", "Quelle: ftp://anna:***@ftp.example.org/pub"},
      {"ftp://anna:geheim@h", "ftp://anna:***@h"},
      {"sftp://u:p%40ss@h:22/x?y=1", "sftp://u:***@h:22/x?y=1"},
      {"ftp://u:p@ss@h/x", "ftp://u:***@h/x"},  // a raw "@" in the password: up to the last one
      {"a\nftp://a:1@h/x b smb://b:2@s/y", "a\nftp://a:***@h/x b smb://b:***@s/y"},
      {"ftp://anna@h/x", "ftp://anna@h/x"},
      {"ftp://anna:@h/x", "ftp://anna:@h/x"},
      {"ftp://h/a:b@c", "ftp://h/a:b@c"},  // in the path: no password
      {"ftp://h:21/x", "ftp://h:21/x"},
      {"/home/a:b@c", "/home/a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncUrlHidePassword(c.text), c.shown) << c.text;
}

TEST(SplitUrl, LinuxPathsNumericHostsAndImageHosts) {
  char host[256], user[64], password[64], scheme[16], path[256];
  int port = -1;
  const auto split = [&](const char* url) {
    return EncSplitUrlA(url, host, sizeof host, user, password, &port, scheme, path, sizeof path, nullptr, 0);
  };
  EXPECT_EQ(split("file:///srv/daten/a b"), URL_SCHEME | URL_PATH);
  EXPECT_STREQ(host, "");
  EXPECT_STREQ(path, "/srv/daten/a b");
  EXPECT_EQ(split("ftp://anna:geheim@192.168.1.20:2121/x"), URL_SCHEME | URL_USER | URL_PASSWORD | URL_HOST |
                                                                URL_PORT | URL_PATH);
  EXPECT_STREQ(host, "192.168.1.20");
  EXPECT_EQ(port, 2121);
  EXPECT_STREQ(password, "geheim");
  // An image host written with backslashes runs to the first "/".
  split("disk://\\srv\\img\\a.img/0/daten");
  EXPECT_STREQ(host, "\\srv\\img\\a.img");
  EXPECT_STREQ(path, "/0/daten");
  // A plain path is all path, percent escapes decoded.
  EXPECT_EQ(split("/home/anna/M%C3%A4rz"), URL_PATH);
  EXPECT_STREQ(path, "/home/anna/M\xC3\xA4rz");
  EXPECT_STREQ(scheme, "");
}

// The ports EncSplitUrlA drops (and so leaves to the default) are what EncUrlPortValid refuses.
TEST(SplitUrl, UnusablePortsAreTold) {
  for (const char* url : {"ftp://h/x", "ftp://h", "ftp://h:/x", "ftp://a:b@h:21/x", "ftp://h:65535/x",
                          "sftp://[::1]:2222/tmp", "sftp://[::1]/tmp", "disk://%2Fsrv%2Fs.img:2/0", "C:\\x",
                          "file://C:/x", "/home/a:99999", "ftp://h/p:99999", "ftp://h?q=:0", "ctlcomm://h:/x",
                          "ftp://a:b@h/x:1", "ftp://h:21x/y", "ftp://a:99999@h/x"})
    EXPECT_TRUE(EncUrlPortValid(url)) << url;
  for (const char* url : {"ftp://kw:geheim@127.0.0.1:99999/x", "ftp://h:0/x", "ftp://h:65536", "ftp://h:00000",
                          "sftp://[::1]:70000/x", "sftp://[::1]:x/y", "ftp://h:123456/x", "disk://i.img:99999/0",
                          "smb://u@server:99999999999999999999/share"})
    EXPECT_FALSE(EncUrlPortValid(url)) << url;
}

TEST(Escapes, PercentDecodingIsBoundedAndReportsConsumption) {
  char out[32];
  int used = -1;
  EXPECT_EQ(9, EncDecodeEscapesA("C%3A%2Fimg%zz", -1, out, sizeof out, ENC_PERCENT, &used));
  EXPECT_STREQ("C:/img%zz", out);  // a "%" without two hex digits stays
  EXPECT_EQ(13, used);
  // "%00" would end the text early and is not decoded.
  EncDecodeEscapesA("a%00b", -1, out, sizeof out, ENC_PERCENT, &used);
  EXPECT_STREQ("a%00b", out);
  // A counted text ends at its length even inside an escape.
  // Without the flag nothing is decoded; with 2, "+" is a blank.
  EncDecodeEscapesA("a+%41", -1, out, sizeof out, ENC_PLUS_BLANK, &used);
  EXPECT_STREQ("a %41", out);
  // A full buffer stops before a sequence that does not fit whole; consumed says where.
  char small[4];
  EXPECT_EQ(2, EncDecodeEscapesA("ab%C3%A4c", -1, small, sizeof small, ENC_PERCENT, &used));
  EXPECT_EQ(2, used);
}

TEST(Hex, LinesOfDigitPairs) {
  BYTE out[8];
  int used = 0;
  EXPECT_EQ(4, EncHexToMem(out, sizeof out, " \t00ff7A9b", &used));
  EXPECT_EQ(10, used);
  EXPECT_EQ(0, std::memcmp(out, "\x00\xFF\x7A\x9B", 4));
  // A line that is not hexadecimal throughout is recognised by consumed.
  EXPECT_EQ(1, EncHexToMem(out, sizeof out, "abc", &used));
  EXPECT_EQ(2, used);
  EXPECT_EQ(2, EncHexToMem(out, 2, "010203", &used));  // the output size is respected
  EXPECT_EQ(4, used);
}

TEST(Base64, VectorsNoiseAndPaddedBlocks) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    char text[16];
    const int n = static_cast<int>(std::strlen(plain[i]));
    EXPECT_EQ(static_cast<int>(std::strlen(coded[i])),
              memtobase64(reinterpret_cast<const BYTE*>(plain[i]), n, text));
    EXPECT_STREQ(coded[i], text);
    BYTE back[16] = {};
    EXPECT_EQ(n, base64tomem(back, sizeof back, coded[i], -1));
    EXPECT_EQ(0, std::memcmp(plain[i], back, static_cast<std::size_t>(n)));
  }
  BYTE out[16] = {};
  EXPECT_EQ(6, base64tomem(out, sizeof out, " Zm9v\r\nYmFy\n", -1));
  EXPECT_EQ(3, base64tomem(out, sizeof out, "Zg==Zm8=", -1));  // "f" then "fo"
  EXPECT_EQ(0, std::memcmp("ffo", out, 3));
}

TEST(UrlSchemes, OneTableForKindsAndSchemes) {
  ASSERT_NE(UrlSchemeFind("SMB"), nullptr);
  EXPECT_EQ(UrlSchemeFind("smb")->kind, URL_KIND_LOCAL);
  EXPECT_TRUE(UrlSchemeFind("smb")->server);
  EXPECT_FALSE(UrlSchemeFind("file")->server);
  EXPECT_EQ(UrlSchemeFind("ftps"), nullptr);
  // The first scheme of a kind names it.
  EXPECT_STREQ(UrlKindFind(URL_KIND_LOCAL)->scheme, "file");
  EXPECT_STREQ(UrlKindFind(URL_KIND_CTLCOMM)->scheme, "ctlcomm");
  EXPECT_EQ(UrlKindFind(4), nullptr);
  // ssh is reached by its kind only: a URL of it names no connection.
  EXPECT_STREQ(UrlKindFind(URL_KIND_SSH)->scheme, "ssh");
  EXPECT_EQ(GetUrlKind("ssh://host/x", TRUE), URL_KIND_NONE);
  EXPECT_EQ(GetUrlUnknownScheme("ssh://host/x"), "ssh");
  // Every scheme that names a kind classifies as it.
  for (const char* scheme : {"ftp", "sftp", "file", "smb", "disk", "ctlcomm"}) {
    const std::string url = std::string(scheme) + "://h/x";
    EXPECT_EQ(GetUrlKind(url.c_str(), TRUE), UrlSchemeFind(scheme)->kind) << scheme;
    EXPECT_EQ(GetUrlUnknownScheme(url), "") << scheme;
  }
}

}  // namespace
