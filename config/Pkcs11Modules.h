#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace usbkey {

// PKCS#11 modules registered with p11-kit, read the way p11-kit reads its registrations
// (pkcs11.conf(5)): every "<name>.module" file in the system's folders, then in the user's
// "$XDG_CONFIG_HOME/pkcs11/modules/", whose settings override those of a system file of the
// same name. A file holds "key: value" lines; "module" names the module file, a bare name
// being looked up in p11-kit's module folder; a module that "enable-in" does not name this
// program, or that "disable-in" names, is not for it.
struct RegisteredModule {
    QString name; // the file's name without ".module"
    QString path; // the module file, absolute
};

// The modules whose files exist, by name.
std::vector<RegisteredModule> RegisteredModules();
// The same from the given folders (system ones first, then the user's).
std::vector<RegisteredModule> RegisteredModules(const QStringList& folders);

// The system's registration folders, for tests; an empty list restores p11-kit's.
void SetSystemModuleFoldersForTesting(const QStringList& folders);

} // namespace usbkey
