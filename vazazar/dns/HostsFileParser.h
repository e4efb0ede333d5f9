// The operating system's hosts file as a source of names that never go to the DNS-over-HTTPS
// resolver: the parser of its lines and the background read of the file in the system folder.
#ifndef VAZAZAR_DNS_HOSTSFILEPARSER_H_
#define VAZAZAR_DNS_HOSTSFILEPARSER_H_

#include <functional>
#include <string>
#include <vector>

namespace halvane::net {

// Gets the names in batches; answering false stops the reading.
using HostsNamesCallback = std::function<bool(const std::vector<std::string>&)>;

// Parses hosts-file text: everything from '#' to the end of a line is ignored, the first field of
// each line (the address) is skipped, and the other fields that are valid host names are handed
// over, a batch as soon as it holds more than 100 names and the rest at the end.
void ParseHostsText(const std::string& aText, const HostsNamesCallback& aCallback);
// Reads the file at aWindowsPath and parses it; false when the file cannot be read.
bool ParseHostsFile(const std::string& aWindowsPath, const HostsNamesCallback& aCallback);
// When "network.trr.exclude-etc-hosts" is true, reads "<system folder>\drivers\etc\hosts" on the
// background pool for blocking work.
void ReadHostsFileInBackground(HostsNamesCallback aCallback);

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_HOSTSFILEPARSER_H_
