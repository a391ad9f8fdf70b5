#pragma once
// A handle on one key of a settings store, in the manner of MFC's CRegKey.
//
//   RegKey key;
//   if (key.Open(Hive::LocalMachine, "Software\\Brookfen\\HVN") == ERROR_SUCCESS) {
//       QString name;
//       if (key.QueryString("name", &name, 63) != ERROR_SUCCESS) name = "NF";
//   }
//
// The handle remembers the hive and path; every operation looks the key up again, so a key
// deleted (by this or another process) after Open gives ERROR_KEY_DELETED. Operations on a closed
// handle give ERROR_INVALID_HANDLE. Closing is implicit in the destructor and in a new Open.
#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace hvn {

class RegKey {
  public:
    // A handle on RegistryStore::Default().
    RegKey();
    explicit RegKey(RegistryStore& store);
    ~RegKey() = default;

    // Opens an existing key (ERROR_FILE_NOT_FOUND when it does not exist).
    long Open(Hive hive, const QString& path);
    // Creates the key (and its parents) when missing, then opens it.
    long Create(Hive hive, const QString& path);
    void Close();
    bool IsOpen() const { return open_; }

    // Text value, decoded from UTF-8 (up to the first NUL byte). ERROR_MORE_DATA when it holds
    // more than maxChars characters (UTF-16 units, as the registry counts them; *out is left
    // untouched), ERROR_FILE_NOT_FOUND when missing, ERROR_INVALID_DATA when the value is not
    // REG_SZ.
    long QueryString(const QString& name, QString* out, int maxChars);
    // REG_DWORD of four bytes, else ERROR_INVALID_DATA.
    long QueryDword(const QString& name, uint32_t* out);
    // REG_BINARY, else ERROR_INVALID_DATA.
    long QueryBinary(const QString& name, QByteArray* out);
    // Any type: the type and the raw bytes, for callers that decode odd data themselves.
    long QueryValue(const QString& name, RegValue* out);

    long SetString(const QString& name, const QString& text);
    long SetDword(const QString& name, uint32_t number);
    long SetBinary(const QString& name, const QByteArray& bytes);
    long SetValue(const QString& name, const RegValue& value);
    long DeleteValue(const QString& name);

    Hive hive() const { return hive_; }
    const QString& path() const { return path_; }

  private:
    long Missing(long r);

    RegistryStore* store_;
    Hive hive_ = Hive::LocalMachine;
    QString path_;
    bool open_ = false;
};

}  // namespace hvn
