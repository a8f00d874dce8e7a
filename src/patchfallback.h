#ifndef PATCHFALLBACK_H
#define PATCHFALLBACK_H

#include "updatelists.h"

#include <QString>
#include <QStringList>

class Configuration;
class DownloadFileTaskSpecification;
class QNetworkAccessManager;
class QObject;
class RollbackDataList;
class SlowFileOpSpecification;

// A patch is only a shortcut to a file the product ini also lists whole: when
// the patch does not apply or its result is not the listed file, the whole
// file is fetched and written instead. These are the pieces the client's and
// the updater's install steps share for that.
class PatchFallback
{
public:
    PatchFallback() = delete;

    // Whether the entry used a patch and names a whole file that can be
    // fetched instead (the plan lists its digest; a manager is at hand).
    static bool isPossible(const ReplaceEntry& entry, const QNetworkAccessManager* accessManager);

    // The one line for the details log; reasons are the failed attempt's
    // own messages, of which the last one is shown.
    static QString notice(const ReplaceEntry& entry, const QStringList& reasons);

    // Downloads the entry's whole file into the download directory and checks
    // its digest. Null, with the reason in *error, when its name would leave
    // the download directory or its directory cannot be made.
    static DownloadFileTaskSpecification* makeDownload(const ReplaceEntry& entry,
                                                       QNetworkAccessManager* accessManager,
                                                       Configuration* configuration,
                                                       QObject* parent, qreal weight,
                                                       QString* error);

    // Writes the file that the downloaded source holds, LZMA2 or gzip by the
    // source's suffix, to target; no larger than the entry's listed size.
    static SlowFileOpSpecification* makeUnpacker(const ReplaceEntry& entry,
                                                 RollbackDataList* rollback,
                                                 const QString& source, const QString& target,
                                                 QObject* parent, qreal weight);
};

#endif // PATCHFALLBACK_H
