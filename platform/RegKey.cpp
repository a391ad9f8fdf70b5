/*
 * Keeps a hive, a path and an open flag, and hands them to the store on each operation instead of
 * holding a store resource. Typed reads go through QueryValue and then check the type; typed
 * writes go through SetValue. Store results pass through Missing, which tells an absent value from
 * a deleted key. The store is only pointed to and must outlive the handle.
 */
#include "platform/RegKey.h"

namespace hvn {

// The pointer is taken once, so a handle made here must not be used after
// RegistryStore::ResetDefault().
RegKey::RegKey() : store_(&RegistryStore::Default()) {}

RegKey::RegKey(RegistryStore& store) : store_(&store) {}

long RegKey::Open(Hive hive, const QString& path) {
    // Closing first means a failed Open leaves the handle closed, not on its former key.
    Close();
    const long r = store_->CheckKey(hive, path);
    if (r != ERROR_SUCCESS) return r;
    hive_ = hive;
    path_ = path;
    open_ = true;
    return ERROR_SUCCESS;
}

long RegKey::Create(Hive hive, const QString& path) {
    Close();
    const long r = store_->CreateKey(hive, path);
    if (r != ERROR_SUCCESS) return r;
    hive_ = hive;
    path_ = path;
    open_ = true;
    return ERROR_SUCCESS;
}

void RegKey::Close() {
    open_ = false;
    path_.clear();
}

// A not-found result on an open handle means either the value is missing or the key itself has
// gone; only the second is ERROR_KEY_DELETED.
long RegKey::Missing(long r) {
    if (r != ERROR_FILE_NOT_FOUND) return r;
    // If this second lookup fails in some other way, the original not-found result stands.
    return store_->CheckKey(hive_, path_) == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : r;
}

long RegKey::QueryValue(const QString& name, RegValue* out) {
    if (!open_) return ERROR_INVALID_HANDLE;
    return Missing(store_->GetValue(hive_, path_, name, out));
}

long RegKey::QueryString(const QString& name, QString* out, int maxChars) {
    RegValue v;
    if (const long r = QueryValue(name, &v); r != ERROR_SUCCESS) return r;
    const std::optional<QString> text = v.ToString();
    if (!text) return ERROR_INVALID_DATA;
    // The limit is inclusive and counts no terminator: with maxChars 63, a text of 63 passes and
    // 64 fails.
    if (text->size() > maxChars) return ERROR_MORE_DATA;
    if (out) *out = *text;
    return ERROR_SUCCESS;
}

long RegKey::QueryDword(const QString& name, uint32_t* out) {
    RegValue v;
    if (const long r = QueryValue(name, &v); r != ERROR_SUCCESS) return r;
    const std::optional<uint32_t> n = v.ToDword();
    if (!n) return ERROR_INVALID_DATA;
    if (out) *out = *n;
    return ERROR_SUCCESS;
}

long RegKey::QueryBinary(const QString& name, QByteArray* out) {
    RegValue v;
    if (const long r = QueryValue(name, &v); r != ERROR_SUCCESS) return r;
    if (v.type != REG_BINARY) return ERROR_INVALID_DATA;
    if (out) *out = v.data;
    return ERROR_SUCCESS;
}

long RegKey::SetValue(const QString& name, const RegValue& value) {
    if (!open_) return ERROR_INVALID_HANDLE;
    return Missing(store_->SetValue(hive_, path_, name, value));
}

long RegKey::SetString(const QString& name, const QString& text) {
    return SetValue(name, RegValue::String(text));
}

long RegKey::SetDword(const QString& name, uint32_t number) {
    return SetValue(name, RegValue::Dword(number));
}

long RegKey::SetBinary(const QString& name, const QByteArray& bytes) {
    return SetValue(name, RegValue::Binary(bytes));
}

long RegKey::DeleteValue(const QString& name) {
    if (!open_) return ERROR_INVALID_HANDLE;
    // Deleting an absent value from an existing key gives ERROR_FILE_NOT_FOUND, not success.
    return Missing(store_->DeleteValue(hive_, path_, name));
}

}  // namespace hvn
