// orvhost: the host server's stand-in.  It loads libqelsecsrv.so, runs
// every registrar the library exports, and runs requests given on its
// command line or one a line on standard input (usage() lists the forms).
//
// Each component has one instance for the run, made at its first request,
// so state carries across lines; "new <component>" makes a fresh one.  An
// object a reply returns can be named ("=info SSLSocket getSessionInfo")
// and then used as the target of later requests ("info getPeerCertificate")
// or as an argument (r:info).
#include "components.h"
#include "orvhost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvhost::ObjectPtr;
using orvhost::StreamPtr;

// Turns request lines into calls on the library's components and prints what comes back. main
// reads the options, load_library opens the library and fills registered, and run_line then takes
// each line through splitting, finding the target, writing the arguments, invoking and printing.
// Host is the state handed through all of this: instances and named own the objects that later
// lines reach. Components must be registered before any name is looked up, because component_name
// searches nothing but registered. A malformed line is reported and counted, and the run goes on
// with the next one.
struct Host {
    void *library = nullptr;
    std::vector<std::string> registered;          // full names
    std::map<std::string, ObjectPtr> instances;   // the run's instance of each component, by full name
    std::map<std::string, ObjectPtr> named;       // objects named with =name
    // main passes this stream's address to register_trust_callback, so it has to outlive the
    // objects that may still call back; run_line empties it after each invoked request.
    std::ostringstream callback_lines;            // what callbacks printed during the request
};

// Builds the path from the running executable and not from the working directory:
// /opt/q/bin/orvhost gives /opt/q/bin/../lib/libqelsecsrv.so.
std::string default_library_path() {
    char self[4096];
    // readlink writes no terminator, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // A bare file name leaves the search to the dynamic loader's own paths.
    if (n <= 0) return "libqelsecsrv.so";
    self[n] = '\0';
    std::string path = self;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return folder + "/../lib/libqelsecsrv.so";
}

// Fails only when the library itself does not open. A component without a registrar, or one that
// is refused, is left out of registered and the rest still load.
bool load_library(Host &host, const std::string &path) {
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not some
    // later request.
    host.library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!host.library) {
        std::cerr << "orvhost: cannot load " << path << ": " << dlerror() << "\n";
        return false;
    }
    for (const qelhost::ComponentInfo &c : qelhost::kComponents) {
        // For the first table entry this gives _sk_QelSecurity_TndCert.
        std::string symbol = std::string("_sk_") + c.module + "_" + c.interface_name;
        auto registrar = reinterpret_cast<OrvRegistrar>(dlsym(host.library, symbol.c_str()));
        if (!registrar) continue;
        std::string name = std::string(qelhost::kNamePrefix) + c.module + "/" + c.interface_name;
        if (OrvHost_registerComponent(name.c_str(), registrar, c.repository_ids) != 0) {
            std::cerr << "orvhost: cannot register " << name << "\n";
            continue;
        }
        // Table order is kept, and component_name depends on it when two modules share an
        // interface name.
        host.registered.push_back(name);
        // The provider also gets a name without prefix or module, next to its full one.
        if (std::strcmp(c.interface_name, "SSLServiceProvider") == 0)
            OrvHost_registerName("SSLServiceProvider", name.c_str(), 0);
    }
    return true;
}

// The full name of a registered component given as "Module/Interface" or
// "Interface"; "" when none matches.
std::string component_name(const Host &host, const std::string &component) {
    // The first match wins. "X509Certificate" therefore finds QelSecurity's component when both
    // are registered, since the table lists it first; the other needs
    // "QelSecurityInternal/X509Certificate".
    for (const std::string &full : host.registered) {
        // sizeof counts the array's closing zero, hence the minus one.
        std::string tail = full.substr(sizeof qelhost::kNamePrefix - 1);  // Module/Interface
        std::string interface_name = tail.substr(tail.find('/') + 1);
        if (component == tail || component == interface_name) return full;
    }
    return {};
}

// A fresh instance of a registered component.
ObjectPtr make_instance(const std::string &name, std::string *error) {
    CORBA_Long status = 0;
    OrvORB *orb = new_OrvORB(&status, 0, nullptr);
    ObjectPtr ref(OrvORB_string_to_object(&status, orb, name.c_str()));
    if (!ref)
        *error = "cannot create " + name + ": status " + std::to_string(status) + " (" +
                 OrvSystemException_name(status) + ")";
    return ref;
}

// The object a request's first word names: a named object, else the run's
// instance of the component (made at its first use).
OrvObjectRef *target_for(Host &host, const std::string &word, std::string *error) {
    // Names are tried first, yet they cannot hide a component, because valid_object_name refuses a
    // name that component_name would match. The pointer returned stays owned by host, so callers
    // must not free it.
    auto named = host.named.find(word);
    if (named != host.named.end()) return named->second.get();
    std::string name = component_name(host, word);
    if (name.empty()) {
        *error = "no component or named object '" + orvhost::shown(word) + "'";
        return nullptr;
    }
    // The key is the full name, so "TndCert" and "QelSecurity/TndCert" reach the same instance.
    auto it = host.instances.find(name);
    if (it != host.instances.end()) return it->second.get();
    ObjectPtr ref = make_instance(name, error);
    if (!ref) return nullptr;
    return host.instances.emplace(name, std::move(ref)).first->second.get();
}

bool valid_object_name(const Host &host, const std::string &name, std::string *error) {
    // Each of these would clash with the request syntax: a slash separates module and interface, a
    // colon ends a type prefix, and @, =, # and quotes have their own meaning. "new" would be read
    // as the command, and "nil" as the null reference of r:nil.
    if (name.empty() || name.find_first_of(":/@=#\"") != std::string::npos || name == "new" || name == "nil") {
        *error = "'" + orvhost::shown(name) + "' cannot name an object (a word without : / @ = # or quotes, not new or nil)";
        return false;
    }
    if (!component_name(host, name).empty()) {
        *error = "'" + orvhost::shown(name) + "' is a component's name";
        return false;
    }
    return true;
}

// "new <component>": a fresh instance, under name when one is given, else
// in place of the run's instance.
bool run_new(Host &host, const std::vector<std::string> &words, const std::string &name, std::ostream &out,
             std::string *error) {
    // The count includes the word "new" itself; a =NAME word was already removed by run_line.
    if (words.size() != 2) {
        *error = "new takes one component";
        return false;
    }
    std::string full = component_name(host, words[1]);
    if (full.empty()) {
        *error = "no component '" + orvhost::shown(words[1]) + "' is registered";
        return false;
    }
    // The new object is made before anything is replaced, so a failure leaves the earlier instance
    // or named object in place.
    ObjectPtr ref = make_instance(full, error);
    if (!ref) return false;
    // The repository id has to be read here, before ref is moved into one of the maps.
    out << "new " << words[1] << "\n  object " << OrvObjectRef_repository_id(ref.get());
    if (!name.empty()) {
        out << " as " << name;
        // A name already in use is taken over, and the object it held is released.
        host.named[name] = std::move(ref);
    } else {
        host.instances[full] = std::move(ref);
    }
    out << "\n";
    return true;
}

// Runs one request line; false when the line is malformed.
bool run_line(Host &host, const std::string &line, std::ostream &out, std::string *error) {
    std::vector<std::string> words;
    if (!orvhost::split_words(line, &words, error)) return false;
    // Blank lines and comments count as success. A quoted empty first word is safe to index, since
    // [0] of an empty string is its terminator; it fails later as an unknown component.
    if (words.empty() || words[0][0] == '#') return true;
    std::string name;
    if (words[0][0] == '=') {
        name = words[0].substr(1);
        // The name is checked before anything runs, so a bad one never costs a call with side
        // effects.
        if (!valid_object_name(host, name, error)) return false;
        // With the name word gone, "=c new TndCert" goes on as "new TndCert", and the checks below
        // count the same words with or without a name.
        words.erase(words.begin());
    }
    if (!words.empty() && words[0] == "new") return run_new(host, words, name, out, error);
    if (words.size() < 2) {
        *error = "a request needs a component and an operation";
        return false;
    }
    OrvObjectRef *target = target_for(host, words[0], error);
    if (!target) return false;
    CORBA_Long status = 0;
    StreamPtr s(new_OrvStream(&status, target, 0, words[1].c_str()));
    if (!s) {
        *error = "cannot open a request: status " + std::to_string(status);
        return false;
    }
    // An r: argument reaches named objects only. A component's running instance has to be named
    // before it can be passed.
    auto lookup = [&](const std::string &word) -> OrvObjectRef * {
        auto it = host.named.find(word);
        return it == host.named.end() ? nullptr : it->second.get();
    };
    // Arguments go into the stream in the order typed. When one is refused, the return releases
    // the stream before invoke, so a partly written request is never sent.
    for (size_t i = 2; i < words.size(); ++i)
        if (!orvhost::write_argument(s.get(), words[i], lookup, error)) return false;
    s->ops->invoke(s.get());
    // A request's lines go out whole, after it ran: a callback's lines follow its name.
    out << words[0] << " " << words[1] << "\n" << host.callback_lines.str();
    // Without this the next request would print these callback lines again.
    host.callback_lines.str("");
    if (name.empty()) {
        orvhost::print_reply(s.get(), out);
        return true;
    }
    ObjectPtr returned;
    // The reply is printed in full either way; print_reply also hands over the first object it
    // meets, which the map then owns.
    orvhost::print_reply(s.get(), out, name, &returned);
    if (returned) {
        host.named[name] = std::move(returned);
    } else {
        host.named.erase(name);  // a later use says so instead of reaching an older object
        out << "  (no object to name " << name << ")\n";
    }
    return true;
}

// The callback's name comes from kTrustCallbackName, so the setGlobalProperty example follows that
// constant.
void usage(std::ostream &out) {
    out << "usage: orvhost [--library PATH] [--deny NAME] [--trust-answer N] [--] [REQUEST ...]\n"
           "Runs each REQUEST, or without any one request a line from standard input.\n"
           "\"--\" ends the options.\n"
           "\n"
           "Requests:\n"
           "  COMPONENT OPERATION [ARGUMENT ...]  calls the run's instance of COMPONENT\n"
           "                                      (Module/Interface or Interface; made at first use)\n"
           "  NAME OPERATION [ARGUMENT ...]       calls the object named NAME\n"
           "  =NAME REQUEST                       names NAME the first object the reply returns\n"
           "  new COMPONENT                       a fresh instance in place of the run's instance\n"
           "  =NAME new COMPONENT                 a fresh instance named NAME\n"
           "  # ...                               a comment\n"
           "\n"
           "Arguments:\n"
           "  l:N long  u:N unsigned long  h:N short  o:N octet  d:X double  b:0|1|true|false\n"
           "  s:TEXT text; \"quotes\" group words, with \\\" \\\\ \\n \\r \\t \\xHH\n"
           "  x:HEX octets  @FILE the octets of a file  r:NAME the object named NAME  r:nil no object\n"
           "\n"
           "Numbers are decimal (a leading zero is no octal, and no 0x is read).\n"
           "\n"
           "A reply prints its status, then each value with its type; octets that are text\n"
           "print as quoted text, others in hex.\n"
           "\n"
           "Exit status: 0 when every request ran, also when a reply carries an exception\n"
           "(its status line says which); 1 when a request was malformed or an argument\n"
           "could not be read (that request is not sent, the others run); 2 for a bad\n"
           "option or a library that does not load.\n"
           "\n"
           "Options:\n"
           "  --library PATH    the library to load (default: lib/libqelsecsrv.so beside bin/)\n"
           "  --deny NAME       the in-process name NAME answers NO_PERMISSION\n"
           "  --trust-answer N  serves the trust callback " << orvhost::kTrustCallbackName
        << ", which answers N to each\n"
           "                    question and prints it (reason, subject, issuer); install it with\n"
           "                    \"SSLServiceProvider setGlobalProperty s:callbackImpl s:"
        << orvhost::kTrustCallbackName << "\"\n";
}

// Prints the Module/Interface form, which component_name accepts as it stands and which is
// unambiguous.
void list_components(const Host &host, std::ostream &out) {
    out << "\nComponents:\n";
    for (const std::string &full : host.registered) out << "  " << full.substr(sizeof qelhost::kNamePrefix - 1) << "\n";
}

}  // namespace

int main(int argc, char **argv) {
    std::string library = default_library_path();
    std::vector<std::string> requests;
    std::vector<std::string> denied;
    bool help = false;
    bool trust_callback = false;
    long long trust_answer = 0;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Requests and options may be mixed, as a word without a leading dash does not end the
        // options. A request that starts with a dash needs "--" before it.
        if (!options || arg.empty() || arg[0] != '-') {
            requests.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            help = true;
            continue;
        }
        if (arg != "--library" && arg != "--deny" && arg != "--trust-answer") {
            std::cerr << "orvhost: unknown option " << orvhost::shown(arg) << " (orvhost --help lists them)\n";
            return 2;
        }
        if (i + 1 >= argc) {
            std::cerr << "orvhost: " << arg << " needs a value\n";
            return 2;
        }
        // The next word is taken whatever it looks like: "--deny --help" denies the name "--help".
        const std::string value = argv[++i];
        if (arg == "--library") {
            library = value;
        } else if (arg == "--deny") {
            denied.push_back(value);
        } else {
            char *end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            trust_answer = std::strtoll(value.c_str(), &end, 10);
            // The first-character test refuses the leading blanks and plus sign that strtoll would
            // accept. A lone "-" passes it but is caught by *end, since nothing was converted.
            if (value.empty() || !(isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-') ||
                errno != 0 || *end != '\0' || trust_answer < INT32_MIN || trust_answer > INT32_MAX) {
                std::cerr << "orvhost: --trust-answer takes a whole number, not '" << orvhost::shown(value)
                          << "'\n";
                return 2;
            }
            trust_callback = true;
        }
    }

    Host host;
    // Loading comes before the help branch because the help text ends with the components that
    // registered.
    const bool loaded = load_library(host, library);
    if (help) {
        usage(std::cout);
        if (loaded) list_components(host, std::cout);
        return loaded ? 0 : 2;
    }
    if (!loaded) return 2;
    // Has to follow load_library, so that denying SSLServiceProvider comes after the registration
    // of that name there.
    for (const std::string &name : denied) OrvHost_registerName(name.c_str(), nullptr, ORV_NO_PERMISSION);
    if (trust_callback &&
        !orvhost::register_trust_callback(static_cast<CORBA_Long>(trust_answer), &host.callback_lines)) {
        std::cerr << "orvhost: cannot register the trust callback\n";
        return 2;
    }

    int malformed = 0;
    // number is the request's position on the command line or its line in the input, counted from
    // 1 with blank and comment lines included.
    auto run = [&](const std::string &line, size_t number) {
        std::string error;
        if (!run_line(host, line, std::cout, &error)) {
            // Replies already printed are pushed out first, so the message on the error stream
            // does not overtake them.
            std::cout.flush();
            std::cerr << "orvhost: line " << number << ": " << error << "\n";
            ++malformed;
        }
        // A program that drives this through a pipe gets each reply before it has to send the next
        // line.
        std::cout.flush();
    };
    // With any request on the command line, standard input is not read at all.
    if (!requests.empty()) {
        for (size_t i = 0; i < requests.size(); ++i) run(requests[i], i + 1);
    } else {
        std::string line;
        for (size_t number = 1; std::getline(std::cin, line); ++number) {
            if (!line.empty() && line.back() == '\r') line.pop_back();  // a CR LF line end
            run(line, number);
        }
    }
    // Named objects may be served by instances: they go first.
    host.named.clear();
    // Clearing both maps here also keeps callback_lines alive while objects are released; Host's
    // own destructor would destroy that stream first, as its last member.
    host.instances.clear();
    return malformed ? 1 : 0;
}
