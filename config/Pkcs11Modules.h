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
// program, or that "disable-in" names, is not for it. The global "user-config" setting
// ("none", "merge", "only"; the system's file first, then the user's) says which folders
// count, and like p11-kit a program run as root, setuid or setgid reads no user
// configuration at all.
struct RegisteredModule {
    QString name; // the file's name without ".module"
    QString path; // the module file, absolute
    // The file is a shared library this system can load, as far as its header tells without
    // loading it. p11-kit leaves out a module that does not load; the selector marks it.
    bool loadable = true;
};

// Where the registrations are read from.
struct RegistrationSources {
    QStringList systemFolders;
    QString systemConfig; // the global pkcs11.conf
    QString userFolder;
    QString userConfig;
    bool privileged = false; // root, setuid or setgid
};
RegistrationSources DefaultRegistrationSources();

// The modules whose files exist, by name.
std::vector<RegisteredModule> RegisteredModules();
std::vector<RegisteredModule> RegisteredModules(const RegistrationSources& sources);

// The system's registration folders, for tests; an empty list restores p11-kit's.
void SetSystemModuleFoldersForTesting(const QStringList& folders);
// True: reads the user's registrations whoever runs the program (the tests run as root);
// false restores p11-kit's rule.
void SetUnprivilegedForTesting(bool unprivileged);

} // namespace usbkey
