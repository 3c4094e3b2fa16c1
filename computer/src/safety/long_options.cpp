/*
 * Spells written long options out in full the way each listed program's own parser would read
 * them, so that a shortened option is seen under its whole name. list_for finds a program's table
 * by its name and, for git, its subcommand. sorted_names turns the table's blank-separated names
 * into a sorted vector, so the names a beginning starts form one contiguous range found by binary
 * search. long_option_name resolves a written name against that range under the table's Parser
 * rules, and long_option_word applies it to a whole word, keeping any "=value". Both lookup maps
 * are built on first use and afterwards only read.
 */
#include "safety/long_options.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

// How a program's parser reads a beginning of a long option.
enum class Parser : std::uint8_t {
  Gnu,        // getopt_long and argp: an exact name, else the one option it begins
  Git,        // git's parse-options: the same
  PerlGetopt, // Getopt::Long: the same, also after one dash, and without regard to case
  Emacs,      // try-completion: the options' longest common beginning when it is one of them
};

// One program's (or one group of git subcommands') complete set of long-option names, with the
// rule its parser uses to accept a beginning of one; programs, subcommands and names are each
// blank-separated lists split by for_each_name.
struct OptionList {
  std::string_view programs;     // names, apart by blanks
  std::string_view subcommands;  // git's subcommands it holds for ("" for the program's own)
  // Decides in long_option_name whether a single dash may also start a long option, whether case
  // is folded, and whether several matches can still settle on one by their common beginning.
  Parser parser;
  // Every long option of the program, without its dashes. A name is listed only when the
  // program surely has it: a name too many would make a beginning look ambiguous that the
  // program reads as one option.
  std::string_view names;
};

// Each entry is found by program name in list_for; programs written together on one entry ("tar
// gtar") share its names, and git appears on several entries told apart only by their subcommands.
constexpr std::array<OptionList, 25> kLists = {{
    {"tar gtar", "", Parser::Gnu,
     "absolute-names acls after-date anchored append atime-preserve auto-compress backup block-number "
     "blocking-factor bzip2 catenate check-device check-links checkpoint checkpoint-action clamp-mtime compare "
     "compress concatenate confirmation create delay-directory-restore delete dereference diff directory exclude "
     "exclude-backups exclude-caches exclude-caches-all exclude-caches-under exclude-from exclude-ignore "
     "exclude-ignore-recursive exclude-tag exclude-tag-all exclude-tag-under exclude-vcs exclude-vcs-ignores "
     "extract file files-from force-local format full-time get group group-map gunzip gzip hard-dereference help "
     "hole-detection ignore-case ignore-command-error ignore-failed-read ignore-zeros incremental index-file "
     "info-script interactive keep-directory-symlink keep-newer-files keep-old-files label level list "
     "listed-incremental lzip lzma lzop mode mtime multi-volume new-volume-script newer newer-mtime no-acls "
     "no-anchored no-auto-compress no-check-device no-delay-directory-restore no-ignore-case "
     "no-ignore-command-error no-null no-overwrite-dir no-quote-chars no-recursion no-same-owner "
     "no-same-permissions no-seek no-selinux no-unquote no-verbatim-files-from no-wildcards "
     "no-wildcards-match-slash no-xattrs null numeric-owner occurrence old-archive one-file-system one-top-level "
     "overwrite overwrite-dir owner owner-map pax-option portability posix preserve preserve-order "
     "preserve-permissions quote-chars quoting-style read-full-records record-size recursion recursive-unlink "
     "remove-files restrict rmt-command rsh-command same-order same-owner same-permissions seek selinux "
     "show-defaults show-omitted-dirs show-snapshot-field-ranges show-stored-names show-transformed-names "
     "skip-old-files sort sparse sparse-version starting-file strip-components suffix tape-length test-label "
     "to-command to-stdout totals touch transform uncompress ungzip unlink-first unquote update usage "
     "use-compress-program utc verbatim-files-from verbose verify version volno-file warning wildcards "
     "wildcards-match-slash xattrs xattrs-exclude xattrs-include xform xz zstd"},
    {"make gmake", "", Parser::Gnu,
     "always-make assume-new assume-old check-symlink-times debug directory dry-run environment-overrides eval "
     "file help ignore-errors include-dir jobs just-print keep-going load-average makefile max-load new-file "
     "no-builtin-rules no-builtin-variables no-keep-going no-print-directory old-file print-data-base "
     "print-directory question quiet recon silent stop touch trace version what-if warn-undefined-variables"},
    {"sed gsed", "", Parser::Gnu,
     "debug expression file follow-symlinks help in-place line-length null-data zero-terminated posix quiet "
     "silent regexp-extended sandbox separate unbuffered version"},
    {"env", "", Parser::Gnu,
     "ignore-environment null unset chdir default-signal ignore-signal block-signal list-signal-handling debug "
     "split-string help version"},
    {"man", "", Parser::Gnu,
     "config-file debug default warnings whatis apropos global-apropos local-file where path location where-cat "
     "location-cat catman recode locale systems sections extension ignore-case match-case regex wildcard "
     "names-only all update no-subpages pager prompt ascii encoding no-hyphenation no-justification "
     "preprocessor troff troff-device html gxditview ditroff help usage version"},
    // Of aria2c's hundreds of options, those that begin as its hooks do (no other begins "on").
    {"aria2c", "", Parser::Gnu,
     "on-bt-download-complete on-download-complete on-download-error on-download-pause on-download-start "
     "on-download-stop"},
    // The downloaders: where they save is read from their options. curl's list is its --help all
    // (7.88), which its parser's own table may only exceed; wget's is its parser's table, every
    // "no-" form with it (1.21).
    {"curl", "", Parser::Gnu,
     "abstract-unix-socket alt-svc anyauth append aws-sigv4 basic cacert capath cert cert-status cert-type "
     "ciphers compressed compressed-ssh config connect-timeout connect-to continue-at cookie cookie-jar "
     "create-dirs create-file-mode crlf crlfile curves data data-ascii data-binary data-raw data-urlencode "
     "delegation digest disable disable-eprt disable-epsv disallow-username-in-url dns-interface "
     "dns-ipv4-addr dns-ipv6-addr dns-servers doh-cert-status doh-insecure doh-url dump-header egd-file "
     "engine etag-compare etag-save expect100-timeout fail fail-early fail-with-body false-start form "
     "form-escape form-string ftp-account ftp-alternative-to-user ftp-create-dirs ftp-method ftp-pasv "
     "ftp-port ftp-pret ftp-skip-pasv-ip ftp-ssl-ccc ftp-ssl-ccc-mode ftp-ssl-control get globoff "
     "happy-eyeballs-timeout-ms haproxy-protocol head header help hostpubmd5 hostpubsha256 hsts http0.9 "
     "http1.0 http1.1 http2 http2-prior-knowledge http3 http3-only ignore-content-length include insecure "
     "interface ipv4 ipv6 json junk-session-cookies keepalive-time key key-type krb libcurl limit-rate "
     "list-only local-port location location-trusted login-options mail-auth mail-from mail-rcpt "
     "mail-rcpt-allowfails manual max-filesize max-redirs max-time metalink negotiate netrc netrc-file "
     "netrc-optional next no-alpn no-buffer no-clobber no-keepalive no-npn no-progress-meter no-sessionid "
     "noproxy ntlm ntlm-wb oauth2-bearer output output-dir parallel parallel-immediate parallel-max pass "
     "path-as-is pinnedpubkey post301 post302 post303 preproxy progress-bar proto proto-default "
     "proto-redir proxy proxy-anyauth proxy-basic proxy-cacert proxy-capath proxy-cert proxy-cert-type "
     "proxy-ciphers proxy-crlfile proxy-digest proxy-header proxy-insecure proxy-key proxy-key-type "
     "proxy-negotiate proxy-ntlm proxy-pass proxy-pinnedpubkey proxy-service-name proxy-ssl-allow-beast "
     "proxy-ssl-auto-client-cert proxy-tls13-ciphers proxy-tlsauthtype proxy-tlspassword proxy-tlsuser "
     "proxy-tlsv1 proxy-user proxy1.0 proxytunnel pubkey quote random-file range rate raw referer "
     "remote-header-name remote-name remote-name-all remote-time remove-on-error request request-target "
     "resolve retry retry-all-errors retry-connrefused retry-delay retry-max-time sasl-authzid sasl-ir "
     "service-name show-error silent socks4 socks4a socks5 socks5-basic socks5-gssapi socks5-gssapi-nec "
     "socks5-gssapi-service socks5-hostname speed-limit speed-time ssl ssl-allow-beast "
     "ssl-auto-client-cert ssl-no-revoke ssl-reqd ssl-revoke-best-effort sslv2 sslv3 stderr styled-output "
     "suppress-connect-headers tcp-fastopen tcp-nodelay telnet-option tftp-blksize tftp-no-options "
     "time-cond tls-max tls13-ciphers tlsauthtype tlspassword tlsuser tlsv1 tlsv1.0 tlsv1.1 tlsv1.2 "
     "tlsv1.3 tr-encoding trace trace-ascii trace-time unix-socket upload-file url url-query use-ascii "
     "user user-agent verbose version write-out xattr"},
    {"wget", "", Parser::Gnu,
     "accept accept-regex adjust-extension append-output ask-password auth-no-challenge background "
     "backup-converted backups base bind-address body-data body-file ca-certificate ca-directory cache "
     "certificate certificate-type check-certificate ciphers clobber compression config connect-timeout "
     "content-disposition content-on-error continue convert-file-only convert-links cookies crl-file "
     "cut-dirs debug default-page delete-after directories directory-prefix dns-cache dns-timeout domains "
     "dont-remove-listing dot-style egd-file exclude-directories exclude-domains execute follow-ftp "
     "follow-tags force-directories force-html ftp-password ftp-user ftps-clear-data-connection "
     "ftps-fallback-to-ftp ftps-implicit ftps-resume-ssl glob header help host-directories hsts hsts-file "
     "html-extension htmlify http-keep-alive http-passwd http-password http-user https-only "
     "if-modified-since ignore-case ignore-length ignore-tags include-directories inet4-only inet6-only "
     "input-file iri keep-badhash keep-session-cookies level limit-rate load-cookies local-encoding "
     "max-redirect method mirror netrc no no-adjust-extension no-ask-password no-auth-no-challenge "
     "no-background no-backup-converted no-backups no-cache no-check-certificate no-clobber no-config "
     "no-content-disposition no-content-on-error no-continue no-convert-file-only no-convert-links "
     "no-cookies no-debug no-delete-after no-directories no-dns-cache no-follow-ftp no-force-directories "
     "no-force-html no-ftps-clear-data-connection no-ftps-fallback-to-ftp no-ftps-implicit "
     "no-ftps-resume-ssl no-glob no-host-directories no-hsts no-html-extension no-htmlify "
     "no-http-keep-alive no-https-only no-if-modified-since no-ignore-case no-ignore-length no-inet4-only "
     "no-inet6-only no-iri no-keep-badhash no-keep-session-cookies no-mirror no-netrc no-no-clobber "
     "no-no-config no-no-parent no-page-requisites no-parent no-passive-ftp no-preserve-permissions "
     "no-protocol-directories no-proxy no-quiet no-random-wait no-recursive no-relative no-remove-listing "
     "no-report-speed no-restrict-file-names no-retr-symlinks no-retry-connrefused no-retry-on-host-error "
     "no-save-headers no-server-response no-show-progress no-span-hosts no-spider no-strict-comments "
     "no-timestamping no-trust-server-names no-unlink no-use-server-timestamps no-verbose no-warc-cdx "
     "no-warc-compression no-warc-digests no-warc-keep-log no-xattr output-document output-file "
     "page-requisites parent passive-ftp password pinnedpubkey post-data post-file prefer-family "
     "preserve-permissions private-key private-key-type progress protocol-directories proxy proxy-passwd "
     "proxy-password proxy-user proxy__compat quiet quota random-file random-wait read-timeout recursive "
     "referer regex-type reject reject-regex rejected-log relative remote-encoding remove-listing "
     "report-speed restrict-file-names retr-symlinks retry-connrefused retry-on-host-error "
     "retry-on-http-error save-cookies save-headers secure-protocol server-response show-progress "
     "span-hosts spider start-pos strict-comments timeout timestamping tries trust-server-names unlink "
     "use-askpass use-server-timestamps user user-agent verbose version wait waitretry warc-cdx "
     "warc-compression warc-dedup warc-digests warc-file warc-header warc-keep-log warc-max-size "
     "warc-tempdir xattr"},
    {"xargs", "", Parser::Gnu,
     "arg-file delimiter eof exit help interactive max-args max-chars max-lines max-procs no-run-if-empty null "
     "open-tty process-slot-var replace show-limits verbose version"},
    {"emacs", "", Parser::Emacs,
     "funcall load insert kill dump-file seccomp directory eval execute no-splash find-file visit file "
     "no-desktop"},
    {"git", "clone", Parser::Git,
     "verbose quiet progress reject-shallow no-checkout bare mirror local no-hardlinks shared "
     "recurse-submodules recursive jobs template reference reference-if-able dissociate origin branch "
     "upload-pack depth shallow-since shallow-exclude single-branch no-tags shallow-submodules "
     "separate-git-dir config server-option ipv4 ipv6 filter also-filter-submodules remote-submodules sparse "
     "bundle-uri"},
    {"git", "fetch", Parser::Git,
     "verbose quiet all set-upstream append atomic upload-pack force multiple tags jobs prefetch prune "
     "prune-tags recurse-submodules dry-run porcelain write-fetch-head keep update-head-ok progress depth "
     "shallow-since shallow-exclude deepen unshallow refetch update-shallow refmap server-option ipv4 ipv6 "
     "negotiation-tip negotiate-only filter auto-maintenance auto-gc show-forced-updates write-commit-graph "
     "stdin"},
    {"git", "pull", Parser::Git,
     "verbose quiet progress recurse-submodules rebase stat summary log signoff squash commit edit cleanup ff "
     "ff-only verify verify-signatures autostash strategy strategy-option gpg-sign allow-unrelated-histories "
     "all append upload-pack force tags prune jobs dry-run keep depth shallow-since shallow-exclude deepen "
     "unshallow update-shallow refmap server-option ipv4 ipv6 negotiation-tip show-forced-updates set-upstream"},
    {"git", "ls-remote", Parser::Git,
     "quiet upload-pack exec tags branches heads refs get-url sort symref server-option"},
    {"git", "push", Parser::Git,
     "verbose quiet repo all branches mirror delete tags dry-run porcelain force force-with-lease "
     "force-if-includes recurse-submodules thin receive-pack exec set-upstream progress prune no-verify verify "
     "follow-tags signed atomic push-option ipv4 ipv6"},
    {"git", "send-pack", Parser::Git,
     "verbose quiet receive-pack exec remote all dry-run mirror force porcelain thin stateless-rpc stdin "
     "helper-status force-with-lease force-if-includes signed push-option progress atomic"},
    {"git", "archive", Parser::Git,
     "format prefix add-file add-virtual-file output worktree-attributes verbose remote exec list"},
    {"git", "rebase", Parser::Git,
     "onto keep-base no-verify verify quiet verbose no-stat stat signoff committer-date-is-author-date "
     "reset-author-date ignore-whitespace whitespace ignore-date force-rebase no-ff continue skip abort quit "
     "edit-todo show-current-patch apply merge interactive rerere-autoupdate empty keep-empty autosquash "
     "gpg-sign autostash exec rebase-merges fork-point strategy strategy-option root reschedule-failed-exec "
     "update-refs reapply-cherry-picks allow-empty-message"},
    {"git", "difftool", Parser::Git,
     "gui dir-diff no-prompt prompt symlinks tool tool-help trust-exit-code extcmd no-index"},
    {"git", "grep", Parser::Git,
     "cached untracked no-index exclude-standard recurse-submodules invert-match ignore-case word-regexp text "
     "textconv max-depth recursive full-name extended-regexp basic-regexp fixed-strings perl-regexp "
     "line-number column files-with-matches name-only files-without-match only-matching count color break "
     "heading context after-context before-context threads show-function function-context and or not "
     "all-match quiet open-files-in-pager null max-count"},
    // The programs that make names for files: what they make and where is read from their options.
    {"mv", "", Parser::Gnu,
     "backup context force help interactive no-clobber no-target-directory strip-trailing-slashes suffix "
     "target-directory update verbose version"},
    {"cp", "", Parser::Gnu,
     "archive attributes-only backup context copy-contents dereference force help interactive link no-clobber "
     "no-dereference no-preserve no-target-directory one-file-system parents preserve recursive reflink "
     "remove-destination sparse strip-trailing-slashes suffix symbolic-link target-directory update verbose "
     "version"},
    {"ln", "", Parser::Gnu,
     "backup directory force help interactive logical no-dereference no-target-directory physical relative "
     "suffix symbolic target-directory verbose version"},
    {"install", "", Parser::Gnu,
     "backup compare context directory group help mode no-target-directory owner preserve-context "
     "preserve-timestamps strip strip-program suffix target-directory verbose version"},
    {"mount", "", Parser::Gnu,
     "all bind fake fork fstab help internal-only label make-private make-rprivate make-rshared make-rslave "
     "make-runbindable make-shared make-slave make-unbindable mkdir move namespace no-canonicalize no-mtab "
     "options options-mode options-source options-source-force rbind read-only read-write rw show-labels source "
     "target target-prefix test-opts types uuid verbose version"},
}};

// git send-email reads its options with Getopt::Long.
constexpr std::string_view kSendEmail =
    "from to cc bcc to-cmd cc-cmd header-cmd no-header-cmd to-cover cc-cover no-to-cover no-cc-cover "
    "sendmail-cmd smtp-server smtp-server-port smtp-server-option smtp-encryption smtp-ssl smtp-ssl-cert-path "
    "smtp-domain smtp-user smtp-pass smtp-auth smtp-debug identity subject in-reply-to reply-to annotate "
    "compose compose-encoding confirm quiet dry-run validate no-validate format-patch no-format-patch "
    "suppress-from suppress-cc signed-off-by-cc thread chain-reply-to no-chain-reply-to no-thread force "
    "dump-aliases batch-size relogin-delay envelope-sender transfer-encoding 8bit-encoding xmailer no-xmailer "
    "no-to no-cc no-bcc no-identity sender";

// Kept out of kLists, so the by-program map never holds it: list_for reaches it only through its
// own test for git send-email, and sorted_names adds it next to the rest.
constexpr OptionList kSendEmailList{"git", "send-email", Parser::PerlGetopt, kSendEmail};

// A list's names in order, read once: the names a beginning begins are one range of them.
const std::vector<std::string_view>& sorted_names(const OptionList& list) {
  // Built on the first call, relying on the language's rule that a function-local static is
  // initialised exactly once even with concurrent callers; after that the map is only read, which
  // is what lets these functions be called from any thread.
  static const auto* all = [] {
    // Keyed by the address of each constant list, which stays fixed for the life of the program,
    // so a lookup compares pointers rather than contents.
    auto* out = new std::unordered_map<const OptionList*, std::vector<std::string_view>>();  // never destroyed
    auto add = [out](const OptionList& each) {
      auto& names = (*out)[&each];
      // The callback returns true for every name, so every blank-separated name of the list is
      // appended, in its written order until the sort below.
      for_each_name(each.names, [&](std::string_view name) { return names.push_back(name), true; });
      // Sorted lexicographically, every name that starts with a given beginning sits in one run
      // right after its lower bound: tar's "che" meets check-device, check-links, checkpoint and
      // checkpoint-action, then stops at clamp-mtime.
      std::sort(names.begin(), names.end());
    };
    // Every list in kLists and the send-email list get an entry, which is what keeps the at()
    // below from failing for any list list_for returns.
    for (const OptionList& each : kLists) add(each);
    add(kSendEmailList);
    return out;
  }();
  // at() throws for a list that is not a key, but only lists list_for hands back reach here, and
  // all of them were added above.
  return all->at(&list);
}

// Returns the table for a program and, for git, its subcommand: send-email by a direct test, any
// other through a map from program name to its lists; nullptr means the program's options are
// taken as written.
const OptionList* list_for(std::string_view program, std::string_view subcommand) {
  if (program == "git" && subcommand == "send-email") return &kSendEmailList;
  // Each program's lists, read once: a word's program is looked up, not each list scanned.
  static const auto* by_program = [] {
    // Keys are views into the constant programs strings of kLists, so they stay valid for as long
    // as the map is used.
    auto* out = new std::unordered_map<std::string_view, std::vector<const OptionList*>>();  // never destroyed
    for (const OptionList& list : kLists)
      for_each_name(list.programs, [&](std::string_view name) { return (*out)[name].push_back(&list), true; });
    return out;
  }();
  // The subcommand matters only after the program is found; a program absent from every list gets
  // nullptr at once.
  const auto it = by_program->find(program);
  if (it == by_program->end()) return nullptr;
  // A list without subcommands serves a non-git program whatever subcommand is passed, and git
  // only with an empty one; a list with subcommands serves only the subcommands it names. Lists
  // are tried in kLists order and the first that fits is taken.
  for (const OptionList* list : it->second)
    if (list->subcommands.empty() ? subcommand.empty() || program != "git" : in_list(list->subcommands, subcommand))
      return list;
  // The program is known but none of its lists fits, as with a git subcommand no list names, so
  // its options keep their written spelling.
  return nullptr;
}

}  // namespace

// Strips the dashes the table's parser accepts, then walks the sorted names from the lower bound
// of what remains while they still start with it: an exact name returns at once, a single match is
// spelled out, and several are ambiguous unless the Emacs rule settles them.
std::optional<std::string> long_option_name(std::string_view program, std::string_view subcommand,
                                            std::string_view written) {
  const OptionList* list = list_for(program, subcommand);
  // Programs with no table, and git with no fitting list, keep the written name exactly, dashes
  // and case included.
  if (list == nullptr) return std::string(written);
  std::string_view bare = written;
  // Two dashes always start a long option; a single dash does so only for Getopt::Long and only
  // with at least two characters after it, so "-v" stays a short option while "-to" is read as
  // "to".
  if (bare.starts_with("--")) {
    bare.remove_prefix(2);
  } else if (list->parser == Parser::PerlGetopt && bare.size() > 2 && bare.starts_with('-')) {
    bare.remove_prefix(1);
  } else {
    // Any other word, such as a single-dash word for the GNU, git or Emacs parsers, is no long
    // option and comes back unchanged.
    return std::string(written);
  }
  // A bare "--" marks the end of options rather than naming one, so it is returned as it stands.
  if (bare.empty()) return std::string(written);
  // Getopt::Long ignores case, so its beginning is lowered before matching; the result is then
  // spelled from the lowered text, so "-To" gives "--to".
  const std::string lowered = list->parser == Parser::PerlGetopt ? ascii_lower(bare) : std::string(bare);
  const std::vector<std::string_view>& names = sorted_names(*list);
  // Collects every name the beginning starts but does not equal; an exact name never lands here
  // because it returns first.
  std::vector<std::string_view> found;
  // lower_bound lands on the first name not less than the beginning, and an exact name sorts
  // before every longer name it begins, so it is met first: tar's "--checkpoint" returns at once
  // although checkpoint-action also starts with it.
  for (auto it = std::lower_bound(names.begin(), names.end(), std::string_view(lowered));
       it != names.end() && it->starts_with(lowered); ++it) {
    // The answer always has two dashes, whatever the word was written with, so callers compare
    // against a single spelling.
    if (*it == lowered) return "--" + lowered;
    found.push_back(*it);
  }
  // Nothing starts with it: the word is given back as written, not lowered, so an unknown option
  // keeps its own spelling.
  if (found.empty()) return std::string(written);
  // Exactly one match is read as that option: make's "--jus" gives "--just-print".
  if (found.size() == 1) return "--" + std::string(found.front());
  // Several matches with no exact name: only the Emacs rule can still pick one; every other parser
  // treats the beginning as ambiguous.
  if (list->parser == Parser::Emacs) {
    // try-completion: the longest beginning all of them share, taken when it is an option.
    std::string_view common = found.front();
    // Narrows common to the beginning shared by every match in turn: for the beginning "ab" with
    // matches "abc" and "abcd" it ends as "abc", which is itself a match and so is chosen.
    for (std::string_view name : found) {
      std::size_t n = 0;
      while (n < common.size() && n < name.size() && common[n] == name[n]) ++n;
      // After each match, common is no longer than what it shares with that match, so after the
      // loop it is the longest beginning all matches share.
      common = common.substr(0, n);
    }
    for (std::string_view name : found)
      if (name == common) return "--" + std::string(name);
  }
  // Ambiguous: tar's "--exclude-ca" begins exclude-caches, exclude-caches-all and
  // exclude-caches-under, none of them written exactly, so no name is given.
  return std::nullopt;
}

// Applies long_option_name to the part of the word before its first "=" and, when a different full
// name comes back, puts the rest of the word back on from that "=" onward.
std::string long_option_word(std::string_view program, std::string_view subcommand, std::string_view word) {
  // Fewer than three characters, or no leading dash, can hold no long option to spell out, so
  // "-v", "--" and plain operands pass straight through.
  if (word.size() < 3 || word[0] != '-') return std::string(word);
  // Only the first "=" separates name from value, so a value may itself contain "="; with none,
  // find gives npos and substr keeps the whole word as the name.
  const std::size_t eq = word.find('=');
  const std::string_view written = word.substr(0, eq);
  auto name = long_option_name(program, subcommand, written);
  // An ambiguous beginning, or a name that comes back as written, leaves the original word, its
  // value included, untouched.
  if (!name || *name == written) return std::string(word);
  // The value is appended from the "=" onward: tar's "--dir=out" becomes "--directory=out", since
  // only directory begins "dir".
  if (eq != std::string_view::npos) name->append(word.substr(eq));
  return *name;
}

}  // namespace orv::computer::safety
