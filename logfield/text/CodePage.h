// Code page 1252, the one-byte form the log's texts are kept in while every
// character fits: a byte to its character and back. Its five unassigned
// bytes stand for the control characters of the same number, so that every
// byte is a character and the round trip never loses one.
#pragma once

#include <string_view>

namespace logfield::cp1252 {

char16_t Decode(unsigned char byte);
// Decodes every byte; out has room for bytes.size() units.
void DecodeInto(std::string_view bytes, char16_t* out);
// False when the character has no byte in the code page.
bool Encode(char16_t ch, unsigned char& byte);

}  // namespace logfield::cp1252
