/*
 * Runs a squid proxy as a child process for the tests. start() checks for the squid and htpasswd
 * programs, writes a hashed basic password file, a plain digest password file and a generated
 * squid.conf into the object's temporary folder, then launches squid in the foreground and polls
 * both loopback ports until they accept connections. The open port lets every request through,
 * while the auth port needs credentials from one of the three configured schemes. The two log
 * readers read files that squid writes into that same folder, so they only have content after
 * start() has run. stop() and the destructor end the process.
 */
#include "squidproxy.h"

#include "testserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace httptest {

namespace {

// Folder where the authentication helper programs named in the generated configuration are taken
// from; it is fixed, not searched.
const char* const helperDir = "/usr/lib/squid";

// True when a TCP connection to the loopback port completes within 200 ms; the socket is closed
// when it goes out of scope, so each probe is a separate short connection.
bool answers(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(200);
}

} // namespace

// Ends squid so the process does not outlive the object; stop() returns at once if squid was never
// started or has already finished.
SquidProxy::~SquidProxy()
{
    stop();
}

// Returns the whole file as text, or an empty string when it cannot be opened, e.g. before start()
// or when squid never created it.
QString SquidProxy::cacheLog() const
{
    QFile f(dir_.filePath(QStringLiteral("cache.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

// Empty lines are dropped, so a trailing newline adds no empty entry; the file is read afresh on
// each call and shows only what squid has written so far.
QStringList SquidProxy::accessLog() const
{
    QFile f(dir_.filePath(QStringLiteral("access.log")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Each failure path fills *error, which must therefore be non-null, and returns false; a true
// result means both ports accept connections.
bool SquidProxy::start(QString* error)
{
    // squid is looked for only in the two system folders, while htpasswd is looked for on PATH.
    const QString squid = QStandardPaths::findExecutable(QStringLiteral("squid"), {"/usr/sbin", "/usr/bin"});
    const QString htpasswd = QStandardPaths::findExecutable(QStringLiteral("htpasswd"));
    if (squid.isEmpty() || htpasswd.isEmpty()) {
        *error = QStringLiteral("squid or htpasswd missing (packages squid, apache2-utils)");
        return false;
    }
    if (!dir_.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = dir_.path();
    // As root squid works as the unprivileged "proxy" user: it must write its log here and its
    // helpers must read the password files.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                   | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                   | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);

    const QString passwd = dir + QStringLiteral("/passwd");
    // -c creates the file anew, -b takes the password from the command line and -m stores it as an
    // MD5-based hash.
    if (QProcess::execute(htpasswd, {"-b", "-c", "-m", passwd, user, password}) != 0) {
        *error = QStringLiteral("htpasswd failed");
        return false;
    }
    // Unlike the hashed basic file, the digest file holds the credentials as one plain
    // "user:password" line.
    const QString digest = dir + QStringLiteral("/digest");
    {
        QFile f(digest);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(user) + ':' + password + '\n');
    }
    // Owner read-write plus read for group and others lets helpers running as another user read
    // both files.
    for (const QString& f : {passwd, digest})
        QFile::setPermissions(f, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                     | QFileDevice::ReadOther);

    // Each closedPort() call takes a free port and releases it, so two calls can return the same
    // number; the loop draws again until the ports differ.
    openPort_ = closedPort();
    authPort_ = closedPort();
    while (authPort_ == openPort_) authPort_ = closedPort();

    QString conf;
    // Both ports bind only to loopback, and their names are what the myportname ACLs below match
    // on.
    conf += QStringLiteral("http_port 127.0.0.1:%1 name=open\n").arg(openPort_);
    conf += QStringLiteral("http_port 127.0.0.1:%1 name=auth\n").arg(authPort_);
    conf += QStringLiteral("pid_filename %1/squid.pid\n").arg(dir);
    conf += QStringLiteral("cache_log %1/cache.log\n").arg(dir);
    conf += QStringLiteral("coredump_dir %1\n").arg(dir);
    // The custom format logs the status, the Proxy-Authorization header and the URL, which is the
    // line shape accessLog() returns. Caching, the store log, netdb and the pinger are turned off,
    // and shutdown_lifetime 0 lets terminate end squid without a grace period.
    conf += QStringLiteral(
        "logformat tarvelo %>Hs %{Proxy-Authorization}>h %ru\n"
        "cache_store_log none\n"
        "netdb_filename none\n"
        "pinger_enable off\n"
        "cache deny all\n"
        "cache_mem 4 MB\n"
        "shutdown_lifetime 0 seconds\n"
        "visible_hostname tarvelo-test\n");
    conf += QStringLiteral("access_log stdio:%1/access.log tarvelo\n").arg(dir);
    // The user switch is added only when running as root; the open folder permissions set above
    // let that user write the log.
    if (::geteuid() == 0) conf += QStringLiteral("cache_effective_user proxy\n");
    const QString helpers = QString::fromLatin1(helperDir);
    // Each scheme gets a single helper child started at once; NTLM uses the fake helper and needs
    // no password file.
    conf += QStringLiteral("auth_param basic program %1/basic_ncsa_auth %2\n").arg(helpers, passwd);
    conf += QStringLiteral("auth_param basic children 1 startup=1 idle=1\nauth_param basic realm tarvelo\n");
    conf += QStringLiteral("auth_param digest program %1/digest_file_auth %2\n").arg(helpers, digest);
    conf += QStringLiteral("auth_param digest children 1 startup=1 idle=1\nauth_param digest realm tarvelo\n");
    conf += QStringLiteral("auth_param ntlm program %1/ntlm_fake_auth\n").arg(helpers);
    conf += QStringLiteral("auth_param ntlm children 1 startup=1 idle=1\n");
    // Rules are checked in order: anything on the open port is allowed, the auth port needs a user
    // accepted by a configured scheme, and everything else is denied.
    conf += QStringLiteral(
        "acl openport myportname open\n"
        "acl authport myportname auth\n"
        "acl authed proxy_auth REQUIRED\n"
        "http_access allow openport\n"
        "http_access allow authport authed\n"
        "http_access deny all\n");
    const QString confPath = dir + QStringLiteral("/squid.conf");
    {
        QFile f(confPath);
        f.open(QIODevice::WriteOnly);
        f.write(conf.toUtf8());
    }

    // Merging the channels puts squid's error output into the same buffer that readAll() returns
    // for the failure message.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setWorkingDirectory(dir);
    // A test that dies on the spot must not leave squid behind (forked from this thread,
    // which lives as long as the test).
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // -N keeps squid in the foreground, so the QProcess tracks the server itself and terminating
    // it stops squid.
    process_.start(squid, {"-N", "-f", confPath});
    if (!process_.waitForStarted(10000)) {
        *error = QStringLiteral("squid did not start: ") + process_.errorString();
        return false;
    }
    // Polls every 50 ms for up to 30 s; a squid that exits early, e.g. on a configuration error,
    // is caught by the state check before the deadline runs out.
    const QDeadlineTimer deadline(30000);
    while (!(answers(openPort_) && answers(authPort_))) {
        if (process_.state() != QProcess::Running || deadline.hasExpired()) {
            *error = QStringLiteral("squid is not answering:\n") + QString::fromLocal8Bit(process_.readAll())
                + cacheLog();
            // Stopping here leaves no half-started squid behind once start() reports failure.
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

void SquidProxy::stop()
{
    // terminate() sends SIGTERM and allows 15 s; after that the process is killed and given 5 s
    // more to be reaped.
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(15000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

} // namespace httptest
