/*
 * Turns a directory listing into an HTML page, piece by piece, while the listing is still
 * arriving. AsyncConvertData stores the listener and opens the string bundle; OnStartRequest then
 * builds the page head in memory and creates the parser with the converter as its listener. Data
 * goes straight into that parser, which calls back into OnIndexAvailable with an entry, and the
 * row built there leaves through Deliver, the one place that wraps text in a stream and counts
 * mOffset. Converter and parser hold references to each other until OnStopRequest drops the
 * parser.
 */
#include "vazazar/converters/bqDirListingToHTML.h"

#include "intl/components/DateTimeFormat.h"
#include "intl/locale/AppDateTimeFormatter.h"
#include "intl/locale/LocaleService.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/converters/ConverterNeighbours.h"

namespace halvane::net {

namespace {

constexpr const char kTextToSubURIContract[] = "@halvane/intl/texttosuburi;1";
constexpr const char kStringBundleContract[] = "@halvane/intl/stringbundle;1";

// The style sheet, the skin's style sheet link and the sorting script of every index page.
constexpr const char kStyleAndScript[] =
    "<style type=\"text/css\">\n"
    ":root {\n"
    "  font-family: sans-serif;\n"
    "}\n"
    "img {\n"
    "  border: 0;\n"
    "}\n"
    "th {\n"
    "  text-align: start;\n"
    "  white-space: nowrap;\n"
    "}\n"
    "th > a {\n"
    "  color: inherit;\n"
    "}\n"
    "table[order] > thead > tr > th {\n"
    "  cursor: pointer;\n"
    "}\n"
    "table[order] > thead > tr > th::after {\n"
    "  display: none;\n"
    "  width: .8em;\n"
    "  margin-inline-end: -.8em;\n"
    "  text-align: end;\n"
    "}\n"
    "table[order=\"asc\"] > thead > tr > th::after {\n"
    "  content: \"\\2193\"; /* DOWNWARDS ARROW (U+2193) */\n"
    "}\n"
    "table[order=\"desc\"] > thead > tr > th::after {\n"
    "  content: \"\\2191\"; /* UPWARDS ARROW (U+2191) */\n"
    "}\n"
    "table[order][order-by=\"0\"] > thead > tr > th:first-child > a ,\n"
    "table[order][order-by=\"1\"] > thead > tr > th:first-child + th > a ,\n"
    "table[order][order-by=\"2\"] > thead > tr > th:first-child + th + th > a {\n"
    "  text-decoration: underline;\n"
    "}\n"
    "table[order][order-by=\"0\"] > thead > tr > th:first-child::after ,\n"
    "table[order][order-by=\"1\"] > thead > tr > th:first-child + th::after ,\n"
    "table[order][order-by=\"2\"] > thead > tr > th:first-child + th + th::after {\n"
    "  display: inline-block;\n"
    "}\n"
    "table.remove-hidden > tbody > tr.hidden-object {\n"
    "  display: none;\n"
    "}\n"
    "td {\n"
    "  white-space: nowrap;\n"
    "}\n"
    "table.ellipsis {\n"
    "  width: 100%;\n"
    "  table-layout: fixed;\n"
    "  border-spacing: 0;\n"
    "}\n"
    "table.ellipsis > tbody > tr > td {\n"
    "  overflow: hidden;\n"
    "  text-overflow: ellipsis;\n"
    "}\n"
    "/* name */\n"
    "th:first-child {\n"
    "  padding-inline-end: 2em;\n"
    "}\n"
    "/* size */\n"
    "th:first-child + th {\n"
    "  padding-inline-end: 1em;\n"
    "}\n"
    "td:first-child + td {\n"
    "  text-align: end;\n"
    "  padding-inline-end: 1em;\n"
    "}\n"
    "/* date */\n"
    "td:first-child + td + td {\n"
    "  padding-inline-start: 1em;\n"
    "  padding-inline-end: .5em;\n"
    "}\n"
    "/* time */\n"
    "td:first-child + td + td + td {\n"
    "  padding-inline-start: .5em;\n"
    "}\n"
    ".symlink {\n"
    "  font-style: italic;\n"
    "}\n"
    ".dir ,\n"
    ".symlink ,\n"
    ".file {\n"
    "  margin-inline-start: 20px;\n"
    "}\n"
    ".dir::before ,\n"
    ".file > img {\n"
    "  margin-inline-end: 4px;\n"
    "  margin-inline-start: -20px;\n"
    "  max-width: 16px;\n"
    "  max-height: 16px;\n"
    "  vertical-align: middle;\n"
    "}\n"
    ".dir::before {\n"
    "  content: url(resource://content-accessible/html/folder.png);\n"
    "}\n"
    "</style>\n"
    "<link rel=\"stylesheet\" media=\"screen, projection\" type=\"text/css\""
    " href=\"chrome://global/skin/dirListing/dirListing.css\">\n"
    "<script type=\"application/javascript\">\n"
    "'use strict';\n"
    "var gTable, gOrderBy, gTBody, gRows, gUI_showHidden;\n"
    "document.addEventListener(\"DOMContentLoaded\", function() {\n"
    "  gTable = document.getElementsByTagName(\"table\")[0];\n"
    "  gTBody = gTable.tBodies[0];\n"
    "  if (gTBody.rows.length < 2)\n"
    "    return;\n"
    "  gUI_showHidden = document.getElementById(\"UI_showHidden\");\n"
    "  var headCells = gTable.tHead.rows[0].cells,\n"
    "      hiddenObjects = false;\n"
    "  function rowAction(i) {\n"
    "    return function(event) {\n"
    "      event.preventDefault();\n"
    "      orderBy(i);\n"
    "    }\n"
    "  }\n"
    "  for (var i = headCells.length - 1; i >= 0; i--) {\n"
    "    var anchor = document.createElement(\"a\");\n"
    "    anchor.href = \"\";\n"
    "    anchor.appendChild(headCells[i].firstChild);\n"
    "    headCells[i].appendChild(anchor);\n"
    "    headCells[i].addEventListener(\"click\", rowAction(i), true);\n"
    "  }\n"
    "  if (gUI_showHidden) {\n"
    "    gRows = Array.from(gTBody.rows);\n"
    "    hiddenObjects = gRows.some(row => row.className == \"hidden-object\");\n"
    "  }\n"
    "  gTable.setAttribute(\"order\", \"\");\n"
    "  if (hiddenObjects) {\n"
    "    gUI_showHidden.style.display = \"block\";\n"
    "    updateHidden();\n"
    "  }\n"
    "}, false);\n"
    "function compareRows(rowA, rowB) {\n"
    "  var a = rowA.cells[gOrderBy].getAttribute(\"sortable-data\") || \"\";\n"
    "  var b = rowB.cells[gOrderBy].getAttribute(\"sortable-data\") || \"\";\n"
    "  var intA = +a;\n"
    "  var intB = +b;\n"
    "  if (a == intA && b == intB) {\n"
    "    a = intA;\n"
    "    b = intB;\n"
    "  } else {\n"
    "    a = a.toLowerCase();\n"
    "    b = b.toLowerCase();\n"
    "  }\n"
    "  if (a < b)\n"
    "    return -1;\n"
    "  if (a > b)\n"
    "    return 1;\n"
    "  return 0;\n"
    "}\n"
    "function orderBy(column) {\n"
    "  if (!gRows)\n"
    "    gRows = Array.from(gTBody.rows);\n"
    "  var order;\n"
    "  if (gOrderBy == column) {\n"
    "    order = gTable.getAttribute(\"order\") == \"asc\" ? \"desc\" : \"asc\";\n"
    "  } else {\n"
    "    order = \"asc\";\n"
    "    gOrderBy = column;\n"
    "    gTable.setAttribute(\"order-by\", column);\n"
    "    gRows.sort(compareRows);\n"
    "  }\n"
    "  gTable.removeChild(gTBody);\n"
    "  gTable.setAttribute(\"order\", order);\n"
    "  if (order == \"asc\")\n"
    "    for (var i = 0; i < gRows.length; i++)\n"
    "      gTBody.appendChild(gRows[i]);\n"
    "  else\n"
    "    for (var i = gRows.length - 1; i >= 0; i--)\n"
    "      gTBody.appendChild(gRows[i]);\n"
    "  gTable.appendChild(gTBody);\n"
    "}\n"
    "function updateHidden() {\n"
    "  gTable.className = gUI_showHidden.getElementsByTagName(\"input\")[0].checked ?\n"
    "                     \"\" :\n"
    "                     \"remove-hidden\";\n"
    "}\n"
    "</script>\n";

// 16x16 favicons: a folder for local listings, a globe for the others.
constexpr const char kFileListingIcon[] =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8%2F9hAAAALUlEQVR42mNgGBTg5hLt%2F9jwwBuwo00GL4Yb"
    "AOJ8OuhHEh41YHgaQA4eHBkRADHUqQT0zSsqAAAAAElFTkSuQmCC";
constexpr const char kOtherListingIcon[] =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8%2F9hAAAAUUlEQVR42mNgoAXQit3wHxsmSXP%2Fjhf%2FsbEJ"
    "agYphmFkA5DFiNKMywCshuBTiE8cr%2B34DMBwBa5QJ4SpawBVvEB2IFIcjVRJSFRJylTJTKQCAOwHmtiKOxieAAAA"
    "AElFTkSuQmCC";

// Escape as a directory and file-name component, '%' and ':' too, always producing output.
constexpr uint32_t kLinkEscapeMask = ESCAPE_URL_DIRECTORY | ESCAPE_URL_FILE_BASENAME |
                                     ESCAPE_URL_FORCED | ESCAPE_URL_ALWAYS_COPY | ESCAPE_URL_COLON;

void AppendEscaped(const bqACString& aText, bqACString& aOut) { EscapeHTMLInto(aText, aOut); }

// An error from SchemeIs counts as no match, so the callers need no error path of their own.
bool Scheme(bqIURI* aURI, const char* aScheme) {
  bool is = false;
  return BQ_SUCCEEDED(aURI->SchemeIs(aScheme, &is)) && is;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqDirListingToHTML, bqIStreamConverter, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver, bqIDirIndexListener)

bqresult bqDirListingToHTML::Create(const bqIID& aIID, void** aResult) {
  // The RefPtr owns the new object while QueryInterface adds the caller's reference; if aIID is
  // not supported, the converter is destroyed on return.
  RefPtr<bqDirListingToHTML> converter = new bqDirListingToHTML();
  return converter->QueryInterface(aIID, aResult);
}

// ASCII units pass unchanged, markup characters included, so text from outside has to be
// HTML-escaped before it gets here, as BuildPageHead does with the location in the title. The
// output is plain ASCII and therefore does not depend on the charset the page declares.
void bqDirListingToHTML::AppendWithReferences(const bqAString& aText, bqACString& aOut) {
  for (char16_t unit : std::u16string_view(aText.Data(), aText.Length())) {
    if (unit < 128) {
      aOut.AppendChar(char(unit));
      continue;
    }
    aOut.AppendChars("&#x", 3);
    aOut.AppendUint32Hex(unit);
    aOut.AppendChar(';');
  }
}

bqresult bqDirListingToHTML::AsyncConvertData(const char*, const char*,
                                              bqIStreamListener* aListener, bqISupports*) {
  return Init(aListener);
}

// The page cannot be written without its texts, so a missing bundle service or bundle already
// fails AsyncConvertData, before a request has started.
bqresult bqDirListingToHTML::Init(bqIStreamListener* aListener) {
  mListener = aListener;
  bqCOMPtr<bqIStringBundleService> bundles;
  BQ_TRY(CallGetService(kStringBundleContract, getter_AddRefs(bundles)));
  return bundles->CreateBundle(kDirListingBundle, getter_AddRefs(mBundle));
}

// The service is fetched at first use and then kept. Call this before using mTextToSubURI.
bqresult bqDirListingToHTML::EnsureTextToSubURI() {
  if (mTextToSubURI) return BQ_OK;
  return CallGetService(kTextToSubURIContract, getter_AddRefs(mTextToSubURI));
}

bqresult bqDirListingToHTML::AppendBundleText(const char* aKey, bqACString& aOut) {
  if (!mBundle) return BQ_ERROR_NOT_INITIALIZED;
  bqString text;
  BQ_TRY(mBundle->GetStringFromName(aKey, text));
  AppendWithReferences(text, aOut);
  return BQ_OK;
}

// Precondition: mListener is set. The piece takes the current offset and moves it on by its own
// length: a head of 9000 bytes goes out at 0, a first row of 400 bytes at 9000 and the next row at
// 9400.
bqresult bqDirListingToHTML::Deliver(bqIRequest* aRequest, const bqACString& aPiece) {
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(BQ_NewCStringInputStream(getter_AddRefs(stream), aPiece));
  const uint64_t offset = mOffset;
  mOffset += aPiece.Length();
  return mListener->OnDataAvailable(aRequest, stream, offset, aPiece.Length());
}

bqresult bqDirListingToHTML::OnStartRequest(bqIRequest* aRequest) {
  // The head is built before the listener hears of the request, because building it also sets the
  // channel's content type to text/html, which the listener may read in its OnStartRequest.
  bqAutoCString head;
  bqresult rv = BuildPageHead(aRequest, head);
  if (BQ_FAILED(rv)) {
    (void)aRequest->Cancel(rv);
  }
  if (!mListener) return BQ_ERROR_NOT_INITIALIZED;
  // The listener gets its OnStartRequest even when the head failed and the request was cancelled,
  // so that the OnStopRequest that follows has a matching start.
  bqresult listenerRv = mListener->OnStartRequest(aRequest);
  if (BQ_FAILED(listenerRv)) return BQ_FAILED(rv) ? rv : listenerRv;
  // The listener may have cancelled the request in its OnStartRequest; the status is read again
  // here so that no page data follows a cancel.
  bqresult status = BQ_OK;
  BQ_TRY(aRequest->GetStatus(&status));
  if (BQ_FAILED(status)) return status;
  if (BQ_FAILED(rv)) return rv;
  return Deliver(aRequest, head);
}

// Settles uri, base and parent by scheme first; the markup after that only reads them. An early
// error return can leave aHead half filled, which does no harm because OnStartRequest delivers it
// only after success. On the way the method also creates mParser.
bqresult bqDirListingToHTML::BuildPageHead(bqIRequest* aRequest, bqACString& aHead) {
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(CallQueryInterface(aRequest, getter_AddRefs(channel)));
  if (!channel) return BQ_ERROR_NO_INTERFACE;
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(channel->GetOriginalURI(getter_AddRefs(uri)));
  // The two named schemes keep the address that was asked for, so that title and links stay within
  // that scheme. Other loads, and those without an original URI, use the channel's current one.
  if (!uri || (!Scheme(uri, "resource") && !Scheme(uri, "hlv-extension"))) {
    BQ_TRY(channel->GetURI(getter_AddRefs(uri)));
    if (!uri) return BQ_ERROR_UNEXPECTED;
  }
  (void)channel->SetContentType(bqDependentCString("text/html"));

  // The parser must exist and be started before the first OnDataAvailable. SetListener makes it
  // hold a reference back to the converter.
  mParser = new bqDirIndexParser();
  BQ_TRY(mParser->SetListener(this));
  BQ_TRY(mParser->OnStartRequest(aRequest));

  bqAutoCString base;
  BQ_TRY(uri->GetAsciiSpec(base));
  bqCOMPtr<bqIURI> titleURI;
  {
    bqCOMPtr<bqIURIMutator> mutator;
    // If one of these steps fails, the title falls back to the full address; a failure here is not
    // worth losing the page for.
    if (BQ_FAILED(uri->Mutate(getter_AddRefs(mutator))) ||
        BQ_FAILED(mutator->SetQuery(bqCString())) || BQ_FAILED(mutator->SetRef(bqCString())) ||
        BQ_FAILED(mutator->Finalize(getter_AddRefs(titleURI))) || !titleURI) {
      titleURI = uri;
    }
  }
  // Stays empty when the location has no parent, and the link up is then left out.
  bqAutoCString parent;

  aHead.AppendChars("<!DOCTYPE html>\n<html>\n<head>\n");

  if (Scheme(uri, "file")) {
    bqCOMPtr<bqIFileURL> fileURL;
    bqCOMPtr<bqIFile> file;
    // rv keeps the first failure of the lookup, and a null file counts as not found, so the one
    // test below tells whether a file stands behind the URI.
    bqresult rv = CallQueryInterface(uri.get(), getter_AddRefs(fileURL));
    if (BQ_SUCCEEDED(rv)) rv = fileURL->GetFile(getter_AddRefs(file));
    if (BQ_SUCCEEDED(rv) && !file) rv = BQ_ERROR_FILE_NOT_FOUND;
    if (BQ_SUCCEEDED(rv)) {
      // The listed file is a directory: its URL ends in "/" so that the rows' links resolve
      // inside it.
      BQ_TRY(DirectoryURLSpec(file, base));
      bqCOMPtr<bqIFile> parentDir;
      // A directory at the top of the file system has no parent, which is no error: parent simply
      // stays empty.
      if (BQ_SUCCEEDED(file->GetParent(getter_AddRefs(parentDir))) && parentDir) {
        BQ_TRY(DirectoryURLSpec(parentDir, parent));
      }
    } else {
      // Without a file only the listing of the drives goes on, and it has no parent.
      bqAutoCString path;
      // The root path goes on with the base taken from the URI. With another path, the error that
      // kept the file from being found ends the page.
      if (BQ_FAILED(uri->GetFilePath(path)) || !path.EqualsLiteral("/")) return rv;
    }
    aHead.AppendChars("<meta charset=\"UTF-8\">\n");
  } else if (Scheme(uri, "jar")) {
    bqAutoCString path;
    BQ_TRY(uri->GetPathQueryRef(path));
    // A path that ends in "!/" is the top of the archive and gets no link up. For one ending in
    // "a.zip!/docs/" the parent ends in "a.zip!/".
    if (!path.EndsWithString(bqDependentCString("!/"))) {
      BQ_TRY(uri->Resolve(bqDependentCString(".."), parent));
    }
  } else {
    bqAutoCString path;
    BQ_TRY(uri->GetPathQueryRef(path));
    // Relative links and ".." resolve against the last slash. For the path "/pub/docs", ".." would
    // give "/"; with the slash added it gives "/pub/". base and path both get the slash, and uri
    // is rebuilt from path so that Resolve sees it too.
    if (!base.IsEmpty() && base.Last() != '/') {
      base.AppendChar('/');
      path.AppendChar('/');
      bqCOMPtr<bqIURIMutator> mutator;
      bqCOMPtr<bqIURI> withSlash;
      if (BQ_SUCCEEDED(uri->Mutate(getter_AddRefs(mutator))) &&
          BQ_SUCCEEDED(mutator->SetPathQueryRef(path)) &&
          BQ_SUCCEEDED(mutator->Finalize(getter_AddRefs(withSlash))) && withSlash) {
        uri = withSlash;
      }
    }
    // The root of a site has nothing above it.
    if (!path.EqualsLiteral("/")) {
      BQ_TRY(uri->Resolve(bqDependentCString(".."), parent));
    }
  }

  // The title: the location without query and fragment, as the user reads it.
  bqAutoCString titleSpec;
  BQ_TRY(titleURI->GetAsciiSpec(titleSpec));
  BQ_TRY(EnsureTextToSubURI());
  bqString unescaped;
  BQ_TRY(mTextToSubURI->UnEscapeAndConvert(bqDependentCString("UTF-8"), titleSpec, unescaped));
  bqAutoCString htmlEscaped;
  // The location is escaped before it is put into the bundle's format string, because
  // AppendWithReferences lets markup characters through and title is written into the page twice,
  // as the title and as the heading.
  EscapeHTMLInto(AutoCStringFromUTF16(unescaped), htmlEscaped);
  if (!mBundle) return BQ_ERROR_NOT_INITIALIZED;
  bqTArray<bqString> params;
  params.AppendElement(AutoStringFromUTF8(htmlEscaped));
  bqString title;
  BQ_TRY(mBundle->FormatStringFromName("DirTitle", params, title));

  aHead.AppendChars(kStyleAndScript, sizeof(kStyleAndScript) - 1);
  aHead.AppendChars("<link rel=\"icon\" type=\"image/png\" href=\"");
  // The icon follows the innermost URI, so that an archive lying on the local disk also gets the
  // folder, although its own scheme is not a file scheme.
  bqCOMPtr<bqIURI> innermost = BQ_GetInnermostURI(uri);
  if (!innermost) return BQ_ERROR_UNEXPECTED;
  bqCOMPtr<bqIFileURL> innermostFile;
  const bool local =
      BQ_SUCCEEDED(CallQueryInterface(innermost.get(), getter_AddRefs(innermostFile))) &&
      innermostFile;
  aHead.AppendChars(local ? kFileListingIcon : kOtherListingIcon);
  aHead.AppendChars("\">\n<title>");
  AppendWithReferences(title, aHead);
  aHead.AppendChars("</title>\n");

  // Without a base element, relative links resolve against the address of the page itself. That is
  // what resource listings get, and also a location with a double quote in it, the character that
  // ends the attribute.
  if (base.IndexOfChar('"') == bqACString::kNotFound && !Scheme(uri, "resource")) {
    aHead.AppendChars("<base href=\"");
    AppendEscaped(base, aHead);
    aHead.AppendChars("\" />\n");
  }

  aHead.AppendChars("</head>\n<body dir=\"");
  aHead.AppendChars(halvane::intl::LocaleService::GetInstance()->IsAppLocaleRTL() ? "rtl" : "ltr");
  aHead.AppendChars("\">\n<h1>");
  AppendWithReferences(title, aHead);
  aHead.AppendChars("</h1>\n");

  if (!parent.IsEmpty()) {
    aHead.AppendChars("<p id=\"UI_goUp\"><a class=\"up\" href=\"");
    AppendEscaped(parent, aHead);
    aHead.AppendChars("\">");
    BQ_TRY(AppendBundleText("DirGoUp", aHead));
    aHead.AppendChars("</a></p>\n");
  }

  if (Scheme(uri, "file")) {
    // The switch starts invisible and checked. The page's script shows it only if the table has at
    // least two rows and one of them is of the class hidden-object; until the user clears the box,
    // hidden entries are visible.
    aHead.AppendChars(
        "<p id=\"UI_showHidden\" style=\"display:none\"><label><input type=\"checkbox\" checked"
        " onchange=\"updateHidden()\">");
    BQ_TRY(AppendBundleText("ShowHidden", aHead));
    aHead.AppendChars("</label></p>\n");
  }

  aHead.AppendChars("<table>\n <thead>\n  <tr>\n   <th>");
  BQ_TRY(AppendBundleText("DirColName", aHead));
  aHead.AppendChars("</th>\n   <th>");
  BQ_TRY(AppendBundleText("DirColSize", aHead));
  // The third heading spans the date and time cells. The script sorts by heading index, so index 2
  // reads the date cell, and OnIndexAvailable puts the sort value for the whole timestamp there.
  aHead.AppendChars("</th>\n   <th colspan=\"2\">");
  BQ_TRY(AppendBundleText("DirColMTime", aHead));
  aHead.AppendChars("</th>\n  </tr>\n </thead>\n");
  aHead.AppendChars(" <tbody>\n");
  return BQ_OK;
}

bqresult bqDirListingToHTML::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream,
                                             uint64_t aOffset, uint32_t aCount) {
  // The parser exists only between a start that got as far as creating it and the stop; data
  // outside that span is refused.
  if (!mParser) return BQ_ERROR_NOT_INITIALIZED;
  return mParser->OnDataAvailable(aRequest, aStream, aOffset, aCount);
}

bqresult bqDirListingToHTML::OnIndexAvailable(bqIRequest* aRequest, bqIDirIndex* aIndex) {
  if (!aIndex) return BQ_ERROR_INVALID_ARG;
  bqCString location;
  BQ_TRY(aIndex->GetLocation(location));
  bqCString name(location);
  // Decoding happens in the string's own buffer and can only shorten it, so the length is set
  // afterwards: "a%20b" shrinks from five characters to three.
  name.SetLength(uint32_t(UnescapeInPlace(name.BeginWriting())));
  // The code below looks at the first and last character of the name, which an empty one does not
  // have.
  if (name.IsEmpty()) return BQ_ERROR_INVALID_ARG;
  uint32_t type = bqIDirIndex::TYPE_UNKNOWN;
  BQ_TRY(aIndex->GetType(&type));

  bqAutoCString row;
  row.AppendChars("<tr");
  if (name.First() == '.') row.AppendChars(" class=\"hidden-object\"");
  row.AppendChars(">\n <td sortable-data=\"");
  // The digit goes in front of the name in the sort key, so that ascending order puts symlinks
  // first, then directories, then the rest. A directory "src" has the key "1src" and a file "abc"
  // the key "2abc", so the directory comes first although its name sorts later.
  const char* group = "2";
  const char* linkClass = "file";
  if (type == bqIDirIndex::TYPE_SYMLINK) {
    group = "0";
    linkClass = "symlink";
  } else if (type == bqIDirIndex::TYPE_DIRECTORY) {
    group = "1";
    linkClass = "dir";
  }
  row.AppendChars(group);
  AppendEscaped(name, row);
  row.AppendChars("\"><table class=\"ellipsis\"><tbody><tr><td><a class=\"");
  row.AppendChars(linkClass);
  row.AppendChars("\" href=\"");

  bqAutoCString target(name);
  // With the slash at its end, the link opens the directory under an address against which its own
  // entries resolve.
  if (type == bqIDirIndex::TYPE_DIRECTORY && target.Last() != '/') target.AppendChar('/');
  bqAutoCString link;
  // The link is escaped from the decoded name, not copied from the listing, so that one set of
  // rules applies however the listing was encoded. An unescaped colon in a name such as "a:b"
  // would make the front part read as a scheme.
  EscapeURLChars(target.Data(), target.Length(), kLinkEscapeMask, link);
  bqAutoCString linkTarget;
  for (char c : std::string_view(link.Data(), link.Length())) {
    if (c == ';') {
      linkTarget.AppendChars("%3b", 3);
    } else {
      linkTarget.AppendChar(c);
    }
  }
  // URL escaping alone is not enough inside an attribute: an ampersand is legal in a URL but
  // starts a character reference in HTML.
  AppendEscaped(linkTarget, row);
  row.AppendChars("\">");

  if (type == bqIDirIndex::TYPE_FILE || type == bqIDirIndex::TYPE_UNKNOWN) {
    row.AppendChars("<img src=\"hlv-icon://");
    // The icon is chosen by the text from the last dot on: "notes.tar.gz" asks for ".gz". A name
    // without a dot asks for "unknown".
    const uint32_t dot = linkTarget.LastIndexOfChar('.');
    if (dot == bqACString::kNotFound) {
      row.AppendChars("unknown");
    } else {
      AppendEscaped(SubstringView<char>(linkTarget, dot), row);
    }
    row.AppendChars("?size=16\" alt=\"");
    BQ_TRY(AppendBundleText("DirFileLabel", row));
    row.AppendChars("\">");
  }
  AppendEscaped(name, row);
  row.AppendChars("</a></td></tr></tbody></table></td>\n <td");

  int64_t size = -1;
  BQ_TRY(aIndex->GetSize(&size));
  // An entry without a size to show gets an empty cell with no sort value, and the script then
  // sorts it by the empty string.
  if (type == bqIDirIndex::TYPE_DIRECTORY || type == bqIDirIndex::TYPE_SYMLINK || size == -1) {
    row.AppendChars(">");
  } else {
    row.AppendChars(" sortable-data=\"");
    row.AppendInt64(size);
    row.AppendChars("\">");
    if (size != 0) {
      // Kilobytes are rounded up, so a file of 1 byte shows 1 KB and one of 1025 bytes shows 2 KB.
      // An empty file shows no text but still sorts as 0, and the exact byte count is the sort
      // value in each case.
      row.AppendUint64((uint64_t(size) + 1023) / 1024);
      row.AppendChars(" KB");
    }
  }
  row.AppendChars("</td>\n <td");

  int64_t modified = -1;
  BQ_TRY(aIndex->GetLastModified(&modified));
  if (modified == -1) {
    // Both cells are still written, so that the row keeps its four columns.
    row.AppendChars("></td>\n <td>");
  } else {
    row.AppendChars(" sortable-data=\"");
    row.AppendInt64(modified);
    row.AppendChars("\">");
    halvane::intl::DateTimeStyleBag dateStyle;
    dateStyle.mDate = halvane::intl::DateTimeStyle::Short;
    halvane::intl::DateTimeStyleBag timeStyle;
    timeStyle.mTime = halvane::intl::DateTimeStyle::Long;
    bqString date, time;
    // With this hook on, the time is broken down in UTC before it is formatted, so the page does
    // not reveal the user's time zone.
    if (GetConverterHooks().resistFingerprintingDateTimeUTC()) {
      KTExplodedTime exploded;
      KT_ExplodeTime(modified, KT_GMTParameters, &exploded);
      BQ_TRY(halvane::intl::AppDateTimeFormatter::Format(dateStyle, exploded, date));
      BQ_TRY(halvane::intl::AppDateTimeFormatter::Format(timeStyle, exploded, time));
    } else {
      BQ_TRY(halvane::intl::AppDateTimeFormatter::Format(dateStyle, modified, date));
      BQ_TRY(halvane::intl::AppDateTimeFormatter::Format(timeStyle, modified, time));
    }
    AppendWithReferences(date, row);
    row.AppendChars("</td>\n <td>");
    AppendWithReferences(time, row);
  }
  row.AppendChars("</td>\n</tr>");
  // The row is sent only when it is complete; an error on the way returns earlier and leaves no
  // half-written row in the page.
  return Deliver(aRequest, row);
}

bqresult bqDirListingToHTML::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  // A failed load gets no closing tags. If sending them fails, that error replaces aStatus in what
  // the parser and the listener are told.
  if (BQ_SUCCEEDED(aStatus) && mListener) {
    aStatus = Deliver(aRequest, bqDependentCString("</tbody></table></body></html>\n"));
  }
  if (mParser) {
    (void)mParser->OnStopRequest(aRequest, aStatus);
    // Breaks the reference cycle between converter and parser; without this neither would be
    // freed.
    mParser = nullptr;
  }
  if (!mListener) return BQ_ERROR_NOT_INITIALIZED;
  return mListener->OnStopRequest(aRequest, aStatus);
}

}  // namespace halvane::net
