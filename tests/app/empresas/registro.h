#pragma once
// What the register and company-window tests share: a fresh registry with the main window
// built over it, and direct access to the register's keys.
#include "app/formPrincipal.h"
#include "tests/common/testenv.h"

#include <QMap>
#include <QStringList>

#include <memory>

namespace registro {

extern const QString kEmpresas;  // the register key below the current user

// Writes string values into a company key, creating it.
void escribirEmpresa(const QString& nombre, const QMap<QString, QString>& valores = {});
// Every value of a key: name -> text; integers as "int:<n>". Empty when the key is missing.
QMap<QString, QString> valores(const QString& path);
bool existeClave(const QString& path);
// The register's company keys as the store lists them.
QStringList claves();

// A fresh registry, answered dialogs, and a main window made after prepare() has seeded the
// register. Sets formPrincipal::frmPrincipal while it lives.
class Escenario {
public:
    Escenario();
    ~Escenario();
    formPrincipal::TfrmPrincipal* abrir();
    formPrincipal::TfrmPrincipal* frm() const { return frm_.get(); }

private:
    testenv::FreshRegistry registry_;
    std::unique_ptr<formPrincipal::TfrmPrincipal> frm_;
};

} // namespace registro
