#pragma once
// What every test shares: a private registry and a scratch folder per test.
#include <QTemporaryDir>
#include <QString>
#include <functional>
#include <memory>

namespace testenv {

// Points TARVELO_REGISTRY_DIR at a fresh empty folder for as long as it lives,
// so both registry roots start empty.
class FreshRegistry {
public:
    FreshRegistry();
    ~FreshRegistry();
    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

// Writes bytes to a file, creating its folders; fails the test when it cannot.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// The repository's root folder (where plantillas/ lives).
QString sourceDir();

// Another user than root, for the cases root's rights would hide (a folder it may not list).
inline constexpr unsigned kOtherUser = 65534;
// In a child about to run: becomes kOtherUser, with no other group; ends the child otherwise.
void becomeOtherUser();
// Where a child run by another user, or with a /tmp of its own, starts this program from: the
// program itself, or a copy in /var/tmp that `holder` keeps when it lies below /tmp (a clone
// there, say), out of such a child's sight or reach. Empty when the copy fails.
QString programOutsideTmp(std::unique_ptr<QTemporaryDir>& holder);

// The message of the error of kind E that `f` raises, or "<no error>" when it raises none.
template <class E>
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

} // namespace testenv
