#include "app/formPrincipal.h"

#include "app/formListaEmpresas.h"
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/ui/listview.h"

#include <QComboBox>

#include <memory>

namespace formPrincipal {

TEmpresa* _empresa = nullptr;

namespace {

const QString kRegistroEmpresas = QStringLiteral("Software\\Tarvelo\\tramiteLuma\\Empresas");

QString claveEmpresa(const QString& nombre)
{
    return kRegistroEmpresas + QLatin1Char('\\') + nombre;
}

// Deletes a key of the current user with everything below it, deepest keys first.
// ERROR_SUCCESS when the key itself was deleted; else the code of the first call that failed,
// with its cause in `causa`.
registry::LONG borrarClave(const QString& path, QString* causa)
{
    using namespace registry;
    constexpr REGSAM acceso = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
    const auto fallo = [causa](LONG codigo) {
        *causa = RegLastErrorCause();
        return codigo;
    };

    HKEY clave = 0;
    if (const LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, acceso, &clave); r != ERROR_SUCCESS) return fallo(r);
    // The names are taken first: deleting while enumerating by index would skip every other one.
    QStringList hijas;
    QString nombre;
    for (DWORD i = 0; RegEnumKeyW(clave, i, &nombre) == ERROR_SUCCESS; ++i) hijas.append(nombre);
    RegCloseKey(clave);
    for (const QString& hija : hijas) {
        // A subkey gone meanwhile is as good as deleted.
        const LONG r = borrarClave(path + QLatin1Char('\\') + hija, causa);
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return r;
    }

    const qsizetype corte = path.lastIndexOf(QLatin1Char('\\'));
    HKEY padre = 0;
    if (const LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, path.left(corte), 0, acceso, &padre); r != ERROR_SUCCESS)
        return fallo(r);
    const LONG r = RegDeleteKeyW(padre, path.mid(corte + 1));
    if (r != ERROR_SUCCESS) fallo(r);
    RegCloseKey(padre);
    return r;
}

} // namespace

void TEmpresas::cargoEmpresas()
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    if (!reg.OpenKey(kRegistroEmpresas, false)) return;
    QStringList nombres;
    reg.GetKeyNames(nombres);
    for (const QString& nombre : nombres) {
        registry::TRegistry regEmpresa;
        regEmpresa.RootKey = registry::HKEY_CURRENT_USER;
        if (!regEmpresa.OpenKey(claveEmpresa(nombre), false)) continue;
        // Filled field by field: a failing read leaves what was read so far in the collection.
        TEmpresa* e = add();
        e->nombre = nombre;
        e->rut = regEmpresa.ReadString(QStringLiteral("RUT"));
        e->pais = regEmpresa.ReadString(QStringLiteral("PAIS"));
        e->ciudad = regEmpresa.ReadString(QStringLiteral("CIUDAD"));
        e->direccion = regEmpresa.ReadString(QStringLiteral("DIRECCION"));
        e->actividad = regEmpresa.ReadString(QStringLiteral("ACTIVIDAD"));
        e->telefono = regEmpresa.ReadString(QStringLiteral("TELEFONO"));
        e->fax = regEmpresa.ReadString(QStringLiteral("FAX"));
        regEmpresa.CloseKey();
    }
    reg.CloseKey();
}

void TfrmPrincipal::guardoEmpresa(const QString& nombreEmpresa, const QString& rut, const QString& ciudad,
                                  const QString& direccion, const QString& pais, const QString& actividad,
                                  const QString& telefono, const QString& fax)
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    // The key and its seven values in one commit: a save that fails leaves the company as it was.
    try {
        reg.WriteKeyStrings(claveEmpresa(nombreEmpresa), {{QStringLiteral("RUT"), rut},
                                                          {QStringLiteral("TELEFONO"), telefono},
                                                          {QStringLiteral("ACTIVIDAD"), actividad},
                                                          {QStringLiteral("PAIS"), pais},
                                                          {QStringLiteral("CIUDAD"), ciudad},
                                                          {QStringLiteral("DIRECCION"), direccion},
                                                          {QStringLiteral("FAX"), fax}});
    } catch (const registry::EStoreError& e) {
        throw rtl::ERegistryException(
            QStringLiteral("No se pudo guardar la empresa \"%1\": %2").arg(nombreEmpresa, e.Cause()));
    }
}

bool TfrmPrincipal::borrarEmpresa(const QString& nombre)
{
    QString causa;
    const registry::LONG r = borrarClave(claveEmpresa(nombre), &causa);
    if (r == registry::ERROR_SUCCESS) return true;
    if (r == registry::ERROR_FILE_NOT_FOUND) return false;  // nothing there to delete
    throw rtl::ERegistryException(QStringLiteral("No se pudo eliminar la empresa \"%1\": %2").arg(nombre, causa));
}

void TfrmPrincipal::actualizarEmpresas(ui::TListView* lista)
{
    empresas->Clear();
    empresas->cargoEmpresas();
    listoEmpresas(lista);
}

void TfrmPrincipal::listoEmpresas(ui::TListView* lista)
{
    lista->ClearItems();
    for (int i = 0; i < empresas->Count(); ++i) {
        const TEmpresa* e = empresas->getItem(i);
        lista->AddItem(e->nombre, {e->rut, e->actividad, e->telefono, e->pais, e->ciudad, e->direccion, e->fax});
    }
}

void TfrmPrincipal::cargoComboEmpresas(QComboBox* combo)
{
    combo->clear();
    for (int i = 0; i < empresas->Count(); ++i) combo->addItem(empresas->getItem(i)->nombre);
    // Qt chooses the first item added; the box must start with no company chosen.
    combo->setCurrentIndex(-1);
}

TEmpresa* TfrmPrincipal::buscarPorNombre(const QString& nombreEmpresa)
{
    for (int i = 0; i < empresas->Count(); ++i)
        if (empresas->getItem(i)->nombre == nombreEmpresa) return empresas->getItem(i);
    return nullptr;
}

bool TfrmPrincipal::empresaExiste(const QString& nombreEmpresa)
{
    return buscarPorNombre(nombreEmpresa) != nullptr;
}

void TfrmPrincipal::btnEmpresasClick(QObject*)
{
    using formListaEmpresas::frmListaEmpresas;
    // The unit variable is set before the window's creation handler runs, as the application
    // object does when it creates a window.
    std::unique_ptr<formListaEmpresas::TfrmListaEmpresas> ventana(
        formListaEmpresas::TfrmListaEmpresas::crear(this));
    ventana->exec();
    frmListaEmpresas = nullptr;
}

} // namespace formPrincipal
