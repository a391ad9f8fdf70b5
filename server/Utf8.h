#pragma once
// Strict UTF-8: every sequence complete (also at the very end), shortest form, no surrogates,
// nothing above U+10FFFF. QStringDecoder alone keeps an incomplete sequence at the end as
// state for more input, which silently cut a field that ends in the middle of a character.
#include <QByteArray>
#include <QString>

namespace hvn::server {

bool IsUtf8(const QByteArray& bytes);
// `bytes` as text when they are UTF-8; false (and `out` untouched) when not.
bool DecodeUtf8(const QByteArray& bytes, QString* out);

}  // namespace hvn::server
