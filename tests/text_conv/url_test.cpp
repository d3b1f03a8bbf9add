// Tests of URL splitting, percent escapes, hexadecimal lines and Base64.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/text/enc.h"

namespace {

struct Split {
  char host[256] = "x";
  char user[64] = "x";
  char password[64] = "x";
  int port = -1;
  char scheme[16] = "x";
  char path[256] = "x";
  char query[128] = "x";
  u32 bits = 0;

  explicit Split(const char* url) {
    bits = EncSplitUrlA(url, host, sizeof host, user, password, &port, scheme, path, sizeof path, query,
                        sizeof query);
  }
};

TEST(SplitUrl, AllParts) {
  Split s("ftp://anna:geheim@ftp.example.org:2121/pub/files?mode=a");
  EXPECT_EQ(URL_SCHEME | URL_USER | URL_PASSWORD | URL_HOST | URL_PORT | URL_PATH | URL_QUERY, s.bits);
  EXPECT_STREQ("ftp", s.scheme);
  EXPECT_STREQ("anna", s.user);
  EXPECT_STREQ("geheim", s.password);
  EXPECT_STREQ("ftp.example.org", s.host);
  EXPECT_EQ(2121, s.port);
  EXPECT_STREQ("/pub/files", s.path);
  EXPECT_STREQ("mode=a", s.query);
}

TEST(SplitUrl, MissingPartsStayEmpty) {
  Split s("sftp://server");
  EXPECT_EQ(URL_SCHEME | URL_HOST, s.bits);
  EXPECT_STREQ("server", s.host);
  EXPECT_STREQ("", s.user);
  EXPECT_STREQ("", s.password);
  EXPECT_STREQ("", s.path);
  EXPECT_STREQ("", s.query);
  EXPECT_EQ(0, s.port);

  Split empty("ftp://:@host:/");
  EXPECT_EQ(URL_SCHEME | URL_HOST | URL_PATH, empty.bits);
  EXPECT_STREQ("host", empty.host);
}

TEST(SplitUrl, PercentDecodingAndSpecialCharactersInLogin) {
  // "@" and ":" inside the login are written escaped; a raw "@" in the user still splits at the last one.
  Split s("ftp://max%40firma.de:p%3Ass%25w@host/Ordner%20mit%20Leerzeichen/M%C3%A4rz");
  EXPECT_STREQ("max@firma.de", s.user);
  EXPECT_STREQ("p:ss%w", s.password);
  EXPECT_STREQ("/Ordner mit Leerzeichen/M\xC3\xA4rz", s.path);
  Split raw("ftp://max@firma.de:pw@host/");
  EXPECT_STREQ("max@firma.de", raw.user);
  EXPECT_STREQ("pw", raw.password);
  EXPECT_STREQ("host", raw.host);
}

TEST(SplitUrl, LinuxAndDrivePathsAreAllPath) {
  Split linux_path("/home/anna/daten");
  EXPECT_EQ(URL_PATH, linux_path.bits);
  EXPECT_STREQ("/home/anna/daten", linux_path.path);
  EXPECT_STREQ("", linux_path.scheme);

  Split drive("C:\\Daten\\a.txt");
  EXPECT_EQ(URL_PATH, drive.bits);
  EXPECT_STREQ("C:\\Daten\\a.txt", drive.path);

  Split fileDrive("file://D:/Sicherung");
  EXPECT_EQ(URL_SCHEME | URL_PATH, fileDrive.bits);
  EXPECT_STREQ("file", fileDrive.scheme);
  EXPECT_STREQ("D:/Sicherung", fileDrive.path);
  EXPECT_STREQ("", fileDrive.host);

  Split fileLinux("file:///srv/backup");
  EXPECT_EQ(URL_SCHEME | URL_PATH, fileLinux.bits);
  EXPECT_STREQ("/srv/backup", fileLinux.path);

  Split unc("\\\\server\\share\\x");
  EXPECT_EQ(URL_PATH, unc.bits);
}

TEST(SplitUrl, PortsHostsAndEscapedDiskHosts) {
  Split v6("sftp://[::1]:2222/tmp");
  EXPECT_STREQ("::1", v6.host);
  EXPECT_EQ(2222, v6.port);
  Split bad("ftp://host:99999/x");
  EXPECT_EQ(0u, bad.bits & URL_PORT);
  EXPECT_EQ(0, bad.port);
  // The connect function escapes disk hosts; splitting decodes them again.
  Split disk("disk://%2Fsrv%2Fimages%2Fstick.img:2/0/daten");
  EXPECT_STREQ("/srv/images/stick.img", disk.host);
  EXPECT_EQ(2, disk.port);
  EXPECT_STREQ("/0/daten", disk.path);
  Split smb("smb://FIRMA\\anna@fileserver/share");
  EXPECT_STREQ("FIRMA\\anna", smb.user);
  EXPECT_STREQ("fileserver", smb.host);
}

TEST(SplitUrl, NullBuffersAreSkippedAndPartsCutWhole) {
  char host[6];
  u32 bits = EncSplitUrlA("ftp://u@h\xC3\xA4\xC3\xA4\xC3\xA4/p", host, sizeof host, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0, nullptr, 0);
  EXPECT_EQ(URL_SCHEME | URL_USER | URL_HOST | URL_PATH, bits);
  EXPECT_STREQ("h\xC3\xA4\xC3\xA4", host);
  char longUser[64];
  std::string url = "ftp://" + std::string(100, 'u') + "@h/";
  EncSplitUrlA(url.c_str(), nullptr, 0, longUser, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  EXPECT_EQ(63u, std::strlen(longUser));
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
  EXPECT_EQ(4, EncDecodeEscapesA("ab%41", 4, out, sizeof out, ENC_PERCENT, &used));
  EXPECT_STREQ("ab%4", out);
  // Without the flag nothing is decoded; with 2, "+" is a blank.
  EncDecodeEscapesA("a+%41", -1, out, sizeof out, ENC_PLUS_BLANK, &used);
  EXPECT_STREQ("a %41", out);
  // A full buffer stops before a sequence that does not fit whole; consumed says where.
  char small[4];
  EXPECT_EQ(2, EncDecodeEscapesA("ab%C3%A4c", -1, small, sizeof small, ENC_PERCENT, &used));
  EXPECT_STREQ("ab", small);
  EXPECT_EQ(2, used);
}

TEST(Hex, LinesOfDigitPairs) {
  BYTE out[8];
  int used = 0;
  EXPECT_EQ(4, EncHexToMem(out, sizeof out, " \t00ff7A9b", &used));
  EXPECT_EQ(10, used);
  EXPECT_EQ(0x00, out[0]);
  EXPECT_EQ(0xFF, out[1]);
  EXPECT_EQ(0x7A, out[2]);
  EXPECT_EQ(0x9B, out[3]);
  // A line that is not hexadecimal throughout is recognised by consumed.
  EXPECT_EQ(1, EncHexToMem(out, sizeof out, "abc", &used));
  EXPECT_EQ(2, used);
  EXPECT_EQ(0, EncHexToMem(out, sizeof out, "END<00000010>", &used));
  EXPECT_EQ(0, used);
  // The output size is respected.
  EXPECT_EQ(2, EncHexToMem(out, 2, "010203", &used));
  EXPECT_EQ(4, used);
}

TEST(Base64, KnownVectors) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    char text[16];
    int n = memtobase64(reinterpret_cast<const BYTE*>(plain[i]), static_cast<int>(std::strlen(plain[i])), text);
    EXPECT_EQ(static_cast<int>(std::strlen(coded[i])), n);
    EXPECT_STREQ(coded[i], text);
    BYTE back[16] = {};
    EXPECT_EQ(static_cast<int>(std::strlen(plain[i])), base64tomem(back, sizeof back, coded[i], -1));
    EXPECT_EQ(0, std::memcmp(plain[i], back, std::strlen(plain[i])));
  }
}

TEST(Base64, RoundTripsOfRandomBlocks) {
  std::mt19937 rng(7);
  for (int count = 0; count <= 260; ++count) {
    std::vector<BYTE> data(static_cast<std::size_t>(count));
    for (BYTE& b : data) b = static_cast<BYTE>(rng());
    std::string text(4 * ((static_cast<std::size_t>(count) + 2) / 3) + 1, '\0');
    int n = memtobase64(data.data(), count, text.data());
    ASSERT_EQ(static_cast<int>(4 * ((count + 2) / 3)), n);
    std::vector<BYTE> back(static_cast<std::size_t>(count) + 4);
    ASSERT_EQ(count, base64tomem(back.data(), static_cast<int>(back.size()), text.c_str(), n));
    ASSERT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << count;
  }
}

TEST(Base64, SkipsNoiseStopsWhenFullAndJoinsPaddedBlocks) {
  BYTE out[16] = {};
  EXPECT_EQ(6, base64tomem(out, sizeof out, " Zm9v\r\nYmFy\n", -1));
  EXPECT_EQ(0, std::memcmp("foobar", out, 6));
  EXPECT_EQ(4, base64tomem(out, 4, "Zm9vYmFy", -1));
  EXPECT_EQ(3, base64tomem(out, sizeof out, "Zm9vYmFy", 4));
  // Two padded blocks one after the other: "f" then "fo".
  EXPECT_EQ(3, base64tomem(out, sizeof out, "Zg==Zm8=", -1));
  EXPECT_EQ(0, std::memcmp("ffo", out, 3));
}

}  // namespace
