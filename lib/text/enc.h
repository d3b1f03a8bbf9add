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
// Splits scheme://user:password@host:port/path?query and percent-decodes the parts. user and
// password hold 64 bytes, scheme 16; a null buffer skips its part. A path with a drive letter is
// all path. Returns the bit set of the parts found.
u32 EncSplitUrlA(const char* url, char* host, int hostSize, char* user, char* password, int* port,
                 char* scheme, char* path, int pathSize, char* query, int querySize);

enum : int { ENC_PERCENT = 4 };
// Decodes escapes of src (flags 4: percent escapes) into dst; returns the length written.
int EncDecodeEscapesA(const char* src, int length, char* dst, int size, int flags, int* consumed);

// Decodes pairs of hexadecimal digits after leading blanks and tabs; returns the byte count.
int EncHexToMem(BYTE* dst, int size, const char* text, int* consumed);

int base64tomem(BYTE* dst, int size, const char* text, int length);
// Writes 4 * ((count + 2) / 3) characters and a NUL into text; returns the text length.
int memtobase64(const BYTE* bytes, int count, char* text);

// One code point. Decode: a malformed byte yields itself with length 1.
int EncUtf8Decode(const char* text, u32* codePoint);
int EncUtf8Encode(char* out, u32 codePoint);
int EncUtf16Decode(const WCHAR* text, u32* codePoint);
int EncUtf16Encode(WCHAR* out, u32 codePoint);

int EncLatin1ToUtf8A(char* dst, const char* src, int size);
int EncUtf8ToLatin1A(char* dst, const char* src, int size);
int EncUtf8ToLatin1NA(char* dst, const char* src, int size, int n);
// UTF-8 to UTF-16, size in units; always terminated; returns the units written.
int EncUtf8ToUtf16(WCHAR* out, const char* text, int size);

// Whole-text helpers for files that may come from Windows.
bool EncIsValidUtf8(std::string_view text);
std::string EncCp1252ToUtf8(std::string_view text);
// Text as UTF-8: unchanged when valid UTF-8, else read as Windows-1252.
std::string EncToUtf8(std::string_view text);
// Number of code points (a malformed byte counts as one).
std::size_t EncUtf8Length(std::string_view text);
// Byte length of the first maxChars code points; never cuts inside a sequence.
std::size_t EncUtf8Prefix(std::string_view text, std::size_t maxChars);
// Byte length of the longest prefix of at most maxBytes that does not end inside a sequence.
std::size_t EncUtf8FitBytes(std::string_view text, std::size_t maxBytes);
