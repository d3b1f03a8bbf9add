// Text encodings and escapes: URL splitting, percent escapes, hex, Base64, UTF-8/UTF-16/Latin-1,
// Windows-1252.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <string_view>

// Bits of EncSplitUrlA's result.
enum : u32 {
  URL_SCHEME = 0x1,
  URL_USER = 0x2,
  URL_PASSWORD = 0x4,
  URL_HOST = 0x8,
  URL_PORT = 0x10,
  URL_PATH = 0x20,
  URL_QUERY = 0x40,
};

// What text a user writes (a cell, a URL) names by its head. The one place that decides it, so
// that the runner, the view and the connection layer never disagree.
enum UrlForm : int {
  URL_FORM_PATH = 0,   // a path of this system ("/home/a", "a/b", "ab:c")
  URL_FORM_URL = 1,    // "scheme://...": a letter, then letters, digits, "+", "-", "." (two or more)
  URL_FORM_DRIVE = 2,  // a letter and ":" ("C:\x", "c:x"); "c://x" too: one letter is no scheme
  URL_FORM_UNC = 3,    // "\\server" or "//server"
};
UrlForm EncUrlForm(std::string_view text);
// The scheme of a URL as written ("FTP" of "FTP://h/x"), empty for every other form.
std::string_view EncUrlScheme(std::string_view text);

// Connection kinds of GetUrlKind and ConnectUrl (the low byte of a kind word).
enum : int {
  URL_KIND_NONE = 0,  // no connection: an archive, "arch://", or a scheme no connection knows
  URL_KIND_FTP = 1,
  URL_KIND_SFTP = 2,
  URL_KIND_LOCAL = 3,  // "file://", "smb://" and plain paths
  URL_KIND_DISK = 5,
  URL_KIND_CTLCOMM = 6,
  URL_KIND_SSH = 7,    // never a result of GetUrlKind: only a caller that passes it reaches ssh
};
// The one table of the schemes and the kinds they name, for classifying paths (GetUrlKind),
// connecting (ConnectUrl) and reading cells.
struct UrlSchemeKind {
  const char* scheme;  // in lower case
  int kind;
  bool named;   // GetUrlKind gives the kind for a URL of the scheme (ssh is reached by its kind only)
  bool server;  // a URL of the scheme names a server: a host and a user must be given
};
// The entry of a scheme (letter case ignored), null for none.
const UrlSchemeKind* UrlSchemeFind(std::string_view scheme);
// The first entry of a kind ("file" for 3), null for none.
const UrlSchemeKind* UrlKindFind(int kind);
// Classifies a job path by its scheme (letter case ignored): "ftp" 1, "sftp" 2, "file" and "smb"
// 3, "disk" 5, "ctlcomm" 6, "arch" and every other scheme 0. Without a scheme: 0 with bUrlOnly,
// else 0 for a name that one of the archive masks after "*.zip" matches
// ("*.tar;*.gz;*.tgz;*.bz2;*.rpm;*.rar;*.cab;*.chm;*.7z;*.iso;*.nrg;*.jar;*.uue;*.cpio;*.msi")
// and 3 for every other path.
int GetUrlKind(const char* path, BOOL bUrlOnly);
// The scheme of a text that a caller takes as a URL but that names no connection, so that it
// never runs as a local path: a head of two or more scheme characters and ":" ("ssh:/h/x",
// "ftps://h", "file:/x", "arch://x") whose scheme is not one of "ftp", "sftp", "file", "smb",
// "disk", "ctlcomm" followed by "://". Empty for those URLs and for paths without such a head
// (one letter before ":" is a drive).
std::string GetUrlUnknownScheme(std::string_view text);
// The text with the password of every URL in it ("scheme://user:password@host...") written as
// "***", so that no message, report or line on standard error shows it. The password is what
// EncSplitUrlA would take: between the first ":" and the last "@" of the part before the first
// "/" or "?".
std::string EncUrlHidePassword(std::string_view text);

// Splits scheme://user:password@host:port/path?query and percent-decodes the parts. user and
// password hold 64 bytes, scheme 16; a null buffer skips its part. A path with a drive letter is
// all path. Returns the bit set of the parts found.
// - The scheme is EncUrlScheme's; without one the whole text is the path ("/home/a", "C:\x",
//   "\\server\share").
// - After "://", a drive letter ("C:" followed by "/", "\" or the end) makes the rest all path.
// - The host part runs to the first "/" or "?"; user and password stand before its last "@",
//   split at the first ":"; a port is the digits after the last ":" (0-65535; "[v6]:port" too).
//   A ":" followed by anything else stays in the host.
// - The path keeps its leading "/" ("ftp://h/a/b" gives "/a/b"); the query follows the first "?".
// - A bit is set only for a part that is not empty; every buffer is emptied first, and every
//   part is cut to its buffer without cutting a UTF-8 sequence. "%00" is not decoded.
u32 EncSplitUrlA(const char* url, char* host, int hostSize, char* user, char* password, int* port,
                 char* scheme, char* path, int pathSize, char* query, int querySize);
// Whether the port a URL writes is usable: none at all ("ftp://h/x", "ftp://h:/x"), or a number
// from 1 to 65535. EncSplitUrlA drops any other number (the default port would be used):
// "h:99999" and "h:0" are false here.
bool EncUrlPortValid(std::string_view url);

enum : int {
  ENC_PLUS_BLANK = 2,  // "+" stands for a blank (form encoding)
  ENC_PERCENT = 4,     // "%" and two hexadecimal digits stand for the byte ("%00" stays as it is)
};
// Decodes escapes of the counted text (length < 0: up to the NUL) into dst of size bytes, never
// cutting a UTF-8 sequence, always terminated; consumed receives the source characters used.
// Returns the length written.
int EncDecodeEscapesA(const char* src, int length, char* dst, int size, int flags, int* consumed);

// Value of a hexadecimal digit, -1 for any other character.
int EncHexDigit(char c);

// Decodes pairs of hexadecimal digits after leading blanks and tabs, up to size bytes; returns the
// byte count. consumed covers the blanks and the pairs used, so a line is hexadecimal throughout
// when it equals the line's length.
int EncHexToMem(BYTE* dst, int size, const char* text, int* consumed);

// Decodes the standard alphabet, skipping other characters; "=" ends a group, so padded blocks
// joined together decode too. Stops at NUL, after length characters (< 0: no limit) or when dst is
// full. Returns the byte count.
int base64tomem(BYTE* dst, int size, const char* text, int length);
// Writes 4 * ((count + 2) / 3) characters and a NUL into text; returns the text length.
int memtobase64(const BYTE* bytes, int count, char* text);

// One code point. Decode (strict: no overlong forms, surrogates or values above U+10FFFF): a
// malformed byte yields itself with length 1; a NUL gives 0 with length 1. Encode: a value that
// is no code point is written as U+FFFD. UTF-16 decode: a lone surrogate yields itself.
int EncUtf8Decode(const char* text, u32* codePoint);
int EncUtf8Encode(char* out, u32 codePoint);
int EncUtf16Decode(const WCHAR* text, u32* codePoint);
int EncUtf16Encode(WCHAR* out, u32 codePoint);

// Buffer conversions of NUL-terminated texts into size bytes (units), always terminated, never
// cutting a sequence; they return the length written. To Latin-1: code points above 255 become
// 255; a malformed byte is taken as it stands. NA converts at most n bytes of the source.
int EncLatin1ToUtf8A(char* dst, const char* src, int size);
int EncUtf8ToLatin1A(char* dst, const char* src, int size);
int EncUtf8ToLatin1NA(char* dst, const char* src, int size, int n);
// UTF-8 to UTF-16, size in units; always terminated; returns the units written.
int EncUtf8ToUtf16(WCHAR* out, const char* text, int size);

// Whole-text helpers for files that may come from Windows.
bool EncIsValidUtf8(std::string_view text);
// Windows-1252 with its full table for 0x80-0x9F; the five bytes it leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) become the C1 code points of the same value, as Windows converts them.
std::string EncCp1252ToUtf8(std::string_view text);
u32 EncCp1252ToCodePoint(unsigned char byte);
// Text as UTF-8: unchanged when valid UTF-8, else read as Windows-1252.
std::string EncToUtf8(std::string_view text);
// UTF-8 to Windows-1252 into out: false when the text is no valid UTF-8 or holds a character
// that has no byte there. The C1 code points of the five undefined bytes go back to those bytes.
bool EncUtf8ToCp1252(std::string_view text, std::string& out);
// The bytes of a file shared with Windows: Windows-1252 when every character fits and the bytes
// cannot be taken for UTF-8 (all ASCII, or no valid UTF-8), else the UTF-8 text as it is. Either
// way EncToUtf8 gives the text back.
std::string EncToWindowsText(std::string_view utf8);
// Number of code points (a malformed byte counts as one).
std::size_t EncUtf8Length(std::string_view text);
// Byte length of the first maxChars code points; never cuts inside a sequence.
std::size_t EncUtf8Prefix(std::string_view text, std::size_t maxChars);
// Byte length of the longest prefix of at most maxBytes that does not end inside a sequence.
std::size_t EncUtf8FitBytes(std::string_view text, std::size_t maxBytes);
