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

}  // namespace
