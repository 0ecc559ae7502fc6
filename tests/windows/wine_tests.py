#!/usr/bin/python3
"""Tests of the Windows build under Wine.

    wine_tests.py BUILD_DIR [unit] [e2e] [consent] [installer]     (all four when none is named)

unit       the Windows test executables, through ctest (the toolchain runs them under Wine).
e2e        chancela.exe against Wine's CryptoAPI: test identities imported into the "MY" store,
           the tests' PKCS#11 module at a fixed module path with its PIN protected with DPAPI,
           then the HTTP routes, the console lines, the exit statuses and the end of the session.
consent    the consent window of a page's request, answered by tests/windows/consent_user.exe
           with each of its buttons; the sites always allowed across a restart, --sites, --revoke.
installer  the NSIS installer: silent install, files and Run key, one run of the installed
           service, silent uninstall.

Every stage gets a fresh Wine prefix in a temporary folder. The last line counts the checks:
"N passed, N failed".
"""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.client import HTTPConnection, HTTPException
from pathlib import Path

PORT = 60320
RESULTS = {"passed": 0, "failed": 0}
REPOSITORY = Path(__file__).resolve().parents[2]
CHECKER = REPOSITORY / "tests" / "tools" / "verify-signed-pdf"
# One of the fixed module paths of the Windows build.
TOKEN_MODULE = r"C:\Windows\System32\libeTPkcs11.dll"
TOKEN_PIN = "1234"  # the PIN of the tests' module
PAGE = "https://site.example"  # the Origin of the e2e stage's requests that send one

sys.path.insert(0, str(REPOSITORY / "tests" / "assinatura" / "pdf"))
import make_corpus  # noqa: E402  (hand-made PDF files of the signing tests)


def check(name, ok, detail=""):
    RESULTS["passed" if ok else "failed"] += 1
    print(f"{'ok  ' if ok else 'FAIL'} {name}{'' if ok or not detail else ': ' + detail}",
          flush=True)
    return ok


class Wine:
    """A fresh Wine prefix with the null graphics driver, so window calls work headless."""

    def __init__(self, root, name):
        self.env = dict(os.environ, WINEPREFIX=str(Path(root) / name), WINEDEBUG="-all",
                        WINEARCH="win64", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("CHANCELA_PIN_TOKEN", None)  # the PIN comes from the prefix's config.json
        self.prefix = Path(self.env["WINEPREFIX"])
        started = time.monotonic()
        self.run(["wineboot", "-i"])
        self.run(["wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics",
                  "/d", "null", "/f"])
        self.wait()
        print(f"     Wine prefix {name} ready in {time.monotonic() - started:.0f} s", flush=True)

    def run(self, args, timeout=120, **kw):
        return subprocess.run(args, env=self.env, capture_output=True, timeout=timeout, **kw)

    def start(self, args, log, env=None):
        """Starts a Windows program in the background, its standard streams into log.*"""
        return subprocess.Popen(args, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                                stdout=open(f"{log}.out", "wb"), stderr=open(f"{log}.err", "wb"))

    def wait(self):
        """Waits until every process of the prefix has ended (they share the registry)."""
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)

    def kill(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)

    def unix_path(self, windows_path):
        out = self.run(["winepath", "-u", windows_path]).stdout.decode().strip()
        return Path(out)

    def windows_path(self, unix_path):
        return self.run(["winepath", "-w", str(unix_path)]).stdout.decode().strip()

    def expand(self, variable):
        out = self.run(["wine", "cmd", "/c", f"echo %{variable}%"]).stdout.decode()
        return out.strip()


def http(method, path, body=None, timeout=60, origin=None):
    """(status, body bytes) of one request to the service, from a page of origin if given."""
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if origin:
        headers["Origin"] = origin
    request = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=data, method=method,
                                     headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def status_with_host(host):
    """Status and cross-origin headers of a GET /certificates sent with this Host line."""
    connection = HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        connection.putrequest("GET", "/certificates", skip_host=True)
        connection.putheader("Host", host)
        connection.putheader("Origin", PAGE)
        connection.endheaders()
        reply = connection.getresponse()
        cross_origin = [name for name, _ in reply.getheaders()
                        if name.lower().startswith("access-control-")]
        return reply.status, cross_origin, reply.read()
    finally:
        connection.close()


def wait_listening(process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            http("OPTIONS", "/certificates", timeout=2)
            return True
        # HTTPException: a connection given port 60320 as its own source meets itself while
        # nothing listens, and reads its own request back.
        except (OSError, HTTPException):
            time.sleep(0.3)
    return False


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Identity:
    """A self-signed RSA certificate whose common name has the NAME:DIGITS form, with its key."""

    def __init__(self, folder, name, common_name, serial_hex):
        self.name = name
        self.key = folder / f"{name}.key"
        self.cert = folder / f"{name}.pem"
        self.p12 = folder / f"{name}.p12"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.key),
                "-out", str(self.cert), "-subj", f"/CN={common_name}", "-days", "30",
                "-set_serial", f"0x{serial_hex}")
        # Without password; the traditional PKCS#12 algorithms that every system reads.
        openssl("pkcs12", "-export", "-in", str(self.cert), "-inkey", str(self.key),
                "-out", str(self.p12), "-passout", "pass:", "-keypbe", "PBE-SHA1-3DES",
                "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1")
        self.der = openssl("x509", "-in", str(self.cert), "-outform", "DER")
        self.public = folder / f"{name}.pub.pem"
        self.public.write_bytes(openssl("x509", "-in", str(self.cert), "-noout", "-pubkey"))

    def verifies(self, folder, message, signature, digest):
        """Whether signature (big-endian) is the PKCS #1 v1.5 signature of message."""
        sig, msg = folder / "sig.bin", folder / "msg.bin"
        sig.write_bytes(signature)
        msg.write_bytes(message)
        result = subprocess.run(["openssl", "dgst", f"-{digest}", "-verify", str(self.public),
                                 "-signature", str(sig), str(msg)], capture_output=True)
        return result.returncode == 0


def stage_unit(build, root):
    wine = Wine(root, "unit")
    result = subprocess.run(["ctest", "--test-dir", str(build), "-L", "windows",
                             "--output-on-failure", "--timeout", "300"], env=wine.env)
    check("unit tests of the Windows build (ctest under Wine)", result.returncode == 0)
    wine.kill()


def import_identity(wine, build, identity, provider):
    """Imports identity into the "MY" store, its key held by provider ("full" or "aes")."""
    tool = build / "tests" / "windows" / "import_identity.exe"
    result = wine.run(["wine", str(tool), str(identity.p12), f"chancela-e2e-{provider}",
                       provider])
    wine.wait()
    check(f"import identity {identity.name}", result.returncode == 0,
          result.stderr.decode(errors="replace").strip())


def import_identities(wine, build, folder):
    """Two identities: one held by the Enhanced provider (PROV_RSA_FULL, which makes no SHA-256
    hash, so the SHA-1 and PROV_RSA_AES fallbacks run), one by the AES provider."""
    full = Identity(folder, "full", "FULANO DE TAL:12345678901", "9F1122334455")
    aes = Identity(folder, "aes", "EMPRESA TESTE:12345678000199", "0A0B0C")
    for identity, provider in ((full, "full"), (aes, "aes")):
        import_identity(wine, build, identity, provider)
    return full, aes


def state_folder(wine):
    """%LOCALAPPDATA%\\chancela of the prefix: the record, the log, the sites always allowed."""
    return wine.unix_path(wine.expand("LOCALAPPDATA") + r"\chancela")


TSA_CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = CA de teste
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""


def time_stamp_authority(folder):
    """tests/support/tsa-server under a CA made here: (its process, its URL, the CA file)."""
    (folder / "tsa.cnf").write_text(TSA_CONFIG)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", "-config", folder / "tsa.cnf", "-extensions", "ca", *key,
            "-keyout", folder / "ca.key", "-out", folder / "ca.pem", "-days", "2")
    openssl("req", "-new", "-config", folder / "tsa.cnf", *key, "-keyout", folder / "tsa.key",
            "-out", folder / "tsa.csr", "-subj", "/CN=Autoridade de carimbo de teste")
    openssl("x509", "-req", "-in", folder / "tsa.csr", "-CA", folder / "ca.pem", "-CAkey",
            folder / "ca.key", "-set_serial", "2", "-days", "2", "-extfile", folder / "tsa.cnf",
            "-extensions", "tsa", "-out", folder / "tsa.pem")
    server = subprocess.Popen([sys.executable, REPOSITORY / "tests" / "support" / "tsa-server",
                               "--signer", folder / "tsa.pem", "--inkey", folder / "tsa.key"],
                              stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    return server, f"http://127.0.0.1:{port}/", folder / "ca.pem"


def stage_e2e(build, root):
    wine = Wine(root, "e2e")
    folder = Path(root) / "e2e-files"
    folder.mkdir()
    full, aes = import_identities(wine, build, folder)

    tsa, tsa_url, tsa_ca = time_stamp_authority(folder)
    token = Identity(folder, "token", "TITULAR DO TOKEN:98765432100", "4B5C6D")
    token_env = install_token(wine, build, token, tsa_url)

    # The page of the foreign-Host check is always allowed beforehand: the check is about the Host
    # line, and a consent window would wait for a user who is not there.
    sites = state_folder(wine) / "sites_permitidos.json"
    sites.parent.mkdir(parents=True, exist_ok=True)
    sites.write_text(json.dumps({"sempre_permitir": [f"{PAGE}:443"]}))

    exe = build / "src" / "main" / "chancela.exe"
    log = folder / "service"
    service = wine.start(["wine", str(exe)], log, env=token_env)
    try:
        if not check("chancela.exe listens on 127.0.0.1:60320", wait_listening(service)):
            return
        e2e_requests(folder, full, aes)
        signed = sign_pdf_requests(folder, token, tsa_ca)
        status, cross_origin, body = status_with_host(f"evil.example:{PORT}")
        check("a foreign Host gets 403 with an empty body and no cross-origin headers",
              status == 403 and not cross_origin and body == b"", f"{status} {cross_origin}")

        second = wine.run(["wine", str(exe)], timeout=60)
        check("a second instance exits with status 1", second.returncode == 1,
              f"status {second.returncode}")
        check("a second instance writes 'Error: ' to standard error",
              second.stderr.decode(errors="replace").startswith("Error: "),
              repr(second.stderr[:200]))
        check("the first instance keeps serving", http("GET", "/certificates")[0] == 200)
        end_session(wine, service, log)
    finally:
        if service.poll() is None:
            wine.kill()
            service.wait(timeout=30)
        tsa.kill()
        tsa.wait(timeout=30)
    errors = Path(f"{log}.err").read_text(encoding="utf-8", errors="replace")
    for line in ("Serial corresponde! Obtendo chave privada...",
                 "SHA-256 falhou, tentando SHA-1...", "Hash SHA-1 criado com sucesso!",
                 "Assinatura concluída com sucesso!", f"Biblioteca encontrada: {TOKEN_MODULE}"):
        check(f"console line {line!r}", line in errors, errors[-2000:])
    state_files(wine, signed)


def state_files(wine, signed):
    """The record of use and the log file under %LOCALAPPDATA%\\chancela after the run."""
    state = state_folder(wine)
    record, log = state / "atividade.jsonl", state / "chancela.log"
    lines = record.read_text(encoding="utf-8").splitlines() if record.is_file() else []
    entries = [json.loads(line) for line in lines]
    routes = {entry["route"] for entry in entries}
    check("%LOCALAPPDATA%\\chancela\\atividade.jsonl records every route used",
          routes == {"/certificates", "/sign_challenge", "/sign_bytes", "/sign_pdf"},
          f"{record}: {routes}")
    pdf_entries = [entry for entry in entries
                   if entry["route"] == "/sign_pdf" and entry["status"] == 200]
    check("the record holds the SHA-256 of each PDF a reply returned, and the profile asked for",
          [(entry["signed_pdf_sha256"], entry.get("profile")) for entry in pdf_entries]
          == [(hashlib.sha256(pdf).hexdigest(), profile) for pdf, profile in signed],
          repr(pdf_entries))
    text = log.read_text(encoding="utf-8") if log.is_file() else ""
    check("%LOCALAPPDATA%\\chancela\\chancela.log holds the console lines, start and stop",
          "Assinatura concluída com sucesso!" in text and f"iniciando em 127.0.0.1:{PORT}" in text
          and "chancela encerrado (código de saída 0)" in text, text[-2000:])
    # The PIN on its own, not as a part of a longer run of hex digits (a digest, a serial).
    pin = re.compile(rb"(?<![0-9A-Fa-f])" + TOKEN_PIN.encode() + rb"(?![0-9A-Fa-f])")
    check("neither file holds the PIN",
          not any(pin.search(path.read_bytes()) for path in (record, log) if path.is_file()))


def e2e_requests(folder, full, aes):
    status, body = http("GET", "/certificates")
    listed = {c.get("serial"): c for c in json.loads(body)} if status == 200 else {}
    check("GET /certificates answers 200", status == 200, f"{status} {body[:300]!r}")
    for identity, serial in ((full, "9F1122334455"), (aes, "0A0B0C")):
        record = listed.get(serial)
        check(f"GET /certificates lists {identity.name} as {serial} (no 00 octet)",
              record is not None and base64.b64decode(record["base64"]) == identity.der,
              f"listed: {sorted(listed)}")

    challenge = "desafio de teste ação"
    # The store serial text keeps every octet of the store's serial bytes, the sign octet too.
    for identity, serial, digest in ((full, "009f1122334455", "sha1"), (aes, "0a0b0c", "sha256")):
        status, body = http("POST", "/sign_challenge", {"serial": serial, "frase": challenge})
        reply = json.loads(body) if status == 200 else {}
        signature = base64.b64decode(reply.get("assinatura", ""))[::-1]  # provider order: LE
        check(f"POST /sign_challenge signs with {identity.name} ({digest})",
              status == 200 and identity.verifies(folder, challenge.encode(), signature, digest)
              and base64.b64decode(reply["certificado"]) == identity.der,
              f"{status} {body[:300]!r}")
    # The serial the listing gives (no 00 octet) signs as well.
    status, body = http("POST", "/sign_challenge", {"serial": "9F1122334455", "frase": challenge})
    reply = json.loads(body) if status == 200 else {}
    check("POST /sign_challenge takes the listed serial of a 00-led serial",
          status == 200 and base64.b64decode(reply["certificado"]) == full.der,
          f"{status} {body[:200]!r}")
    status, body = http("POST", "/sign_challenge", {"serial": "09F1122334455", "frase": "x"})
    check("POST /sign_challenge refuses a serial of neither form",
          status == 400 and "não encontrado" in json.loads(body), f"{status} {body[:200]!r}")

    data = b"dados assinados pelo chamador"
    digest_b64 = base64.b64encode(hashlib.sha256(data).digest()).decode()
    for identity, serial in ((full, "9f1122334455"), (aes, "0A0B0C")):
        status, body = http("POST", "/sign_bytes", {"serial": serial, "frase": digest_b64})
        reply = json.loads(body) if status == 200 else {}
        signature = base64.b64decode(reply.get("assinatura", ""))  # big-endian already
        check(f"POST /sign_bytes signs with {identity.name}",
              status == 200 and identity.verifies(folder, data, signature, "sha256")
              and base64.b64decode(reply["certificado"]) == identity.der,
              f"{status} {body[:300]!r}")


def install_token(wine, build, identity, tsa_url):
    """Puts the tests' PKCS#11 module at a fixed module path of the prefix, holding `identity`,
    and its PIN protected with DPAPI and the time-stamp authority `tsa_url` into
    %APPDATA%\\chancela\\config.json; returns the service's environment: where the module finds
    the identity, and São Paulo's time zone (UTC-3, written as both the C runtime and POSIX
    read it)."""
    module = wine.unix_path(TOKEN_MODULE)
    module.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(build / "tests" / "windows" / "file_token_pkcs11.dll", module)
    der = identity.cert.with_suffix(".der")
    der.write_bytes(identity.der)

    protected = wine.run(["wine", str(build / "tests" / "windows" / "protect_pin.exe"), TOKEN_PIN])
    wine.wait()
    check("the PIN protected with DPAPI", protected.returncode == 0,
          protected.stderr.decode(errors="replace").strip())
    config = wine.unix_path(wine.expand("APPDATA") + r"\chancela\config.json")
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(json.dumps({"pin_token_dpapi": protected.stdout.decode().strip(),
                                  "servidor_de_carimbo_de_tempo": tsa_url}))
    return {"CHANCELA_TEST_TOKEN_CERT": wine.windows_path(der),
            "CHANCELA_TEST_TOKEN_KEY": wine.windows_path(identity.key),
            "TZ": "BRT3"}


def sign_pdf_requests(folder, token, tsa_ca):
    """Signs a PDF with the token's key, in the default form, as AD-RT with the time-stamp
    authority of the settings, and as AD-RB with a visible seal; returns [(signed file, profile)]
    of those signed."""
    pdf = make_corpus.build(make_corpus.document())
    frase = base64.b64encode(pdf).decode()
    signed = []
    for perfil, checker_options in ((None, []),
                                    ("AD-RT", ["--profile", "AD-RT", "--tsa-ca", str(tsa_ca)]),
                                    ("AD-RB", ["--profile", "AD-RB"])):
        request = {"serial": "4b5c6d", "frase": frase}
        if perfil:
            request["perfil"] = perfil
        if perfil == "AD-RB":
            request["aparencia"] = {"pagina": -1}
        status, body = http("POST", "/sign_pdf", request)
        reply = json.loads(body) if status == 200 else {}
        signed_pdf = base64.b64decode(reply.get("pdf_assinado", ""))
        check(f"POST /sign_pdf signs with the token's key (PIN from pin_token_dpapi), {perfil}",
              status == 200 and signed_pdf.startswith(pdf), f"{status} {body[:300]!r}")
        if status != 200:
            continue
        signed.append((signed_pdf, perfil))
        path = folder / f"signed-{perfil or 'default'}.pdf"
        path.write_bytes(signed_pdf)
        verdict = subprocess.run([str(CHECKER), *checker_options, str(path), str(token.cert)],
                                 capture_output=True, timeout=120)
        check(f"the signed PDF passes the independent checker, {perfil}",
              verdict.returncode == 0,
              (verdict.stdout + verdict.stderr).decode(errors="replace").strip())
        if "aparencia" in request:
            # The service runs in São Paulo's time (TZ below): the seal tells it with -03:00.
            text = subprocess.run(["pdftotext", str(path), "-"], capture_output=True,
                                  timeout=60).stdout.decode(errors="replace")
            check("the seal names the holder, the CPF and the time in the machine's zone",
                  "TITULAR DO TOKEN" in text and "CPF 987.654.321-00" in text
                  and re.search(r"Assinado digitalmente em \d\d/\d\d/\d{4} "
                                r"\d\d:\d\d:\d\d -03:00", text) is not None, text)

    status, body = http("POST", "/sign_pdf", {"serial": "0A0B0C", "frase": frase})
    check("POST /sign_pdf with a serial the token lacks answers 400",
          status == 400 and json.loads(body).get("error") ==
          "Certificado com esse serial não encontrado.", f"{status} {body[:300]!r}")
    return signed


def end_session(wine, service, log):
    """The end of the Windows session (WM_QUERYENDSESSION, WM_ENDSESSION to every top-level
    window, as at logoff) stops the service gracefully."""
    ended = wine.run(["wine", "wineboot", "--end-session"])
    try:
        status = service.wait(timeout=60)
    except subprocess.TimeoutExpired:
        status = None
    check("the end of the session stops the service with status 0", status == 0,
          f"status {status}, wineboot status {ended.returncode}")
    expected = ["Sistema está desligando...",
                "Recebido sinal de desligamento, encerrando servidor PKI..."]
    lines = Path(f"{log}.out").read_text(encoding="utf-8", errors="replace").splitlines()
    check("the end of the session prints its two lines once, in order",
          [line for line in lines if line in expected] == expected, repr(lines[-5:]))


REFUSED = ("Pedido recusado: o usuário não permitiu que este site use os certificados deste "
           "computador.")
BUTTONS = ["Permitir uma vez", "Sempre permitir para este site", "Recusar"]
SHOP = "https://loja.example"  # a page answered "once" and refused
SIGNER = "https://assinador.example"  # the page always allowed
HOLDER_SERIAL = "9F1122334455"  # of the consent stage's identity
DIGEST = base64.b64encode(hashlib.sha256(b"dados").digest()).decode()  # what /sign_bytes signs


class Window:
    """What consent_user.exe read in the window it answered (its exit status, texts, buttons)."""

    def __init__(self, result):
        self.status = result.returncode
        self.error = result.stderr.decode(errors="replace").strip()
        lines = result.stdout.decode(errors="replace").splitlines()
        self.texts = [line.partition(": ")[2] for line in lines if line.startswith("static: ")]
        self.buttons = [line.partition(": ")[2] for line in lines
                        if line.startswith("button")]
        self.default = [line.partition(": ")[2] for line in lines
                        if line.startswith("button (default): ")]
        self.topmost = "topmost: yes" in lines

    def shows(self, *parts):
        return all(any(part in text for text in self.texts) for part in parts)

    def __repr__(self):
        return f"status {self.status} {self.error!r} texts {self.texts} buttons {self.buttons}"


def answered(wine, build, label, method, path, body, origin):
    """Sends the request from origin in a thread while consent_user.exe presses label in the
    window it opens: (the Window, the reply's status, the reply's body)."""
    reply = {}
    sender = threading.Thread(target=lambda: reply.update(
        answer=http(method, path, body, timeout=90, origin=origin)))
    sender.start()
    user = wine.run(["wine", str(build / "tests" / "windows" / "consent_user.exe"), "30", label])
    sender.join()
    status, text = reply.get("answer", (None, b""))
    return Window(user), status, text


def unanswered(method, path, body, origin):
    """(status, body) of a request that no window may hold: nobody answers one within 20 s."""
    try:
        return http(method, path, body, timeout=20, origin=origin)
    except OSError as error:  # the time-out of a request that a window holds
        return None, str(error).encode()


def last_record(state):
    """The activity record's last line, as an object."""
    lines = (state / "atividade.jsonl").read_text(encoding="utf-8").splitlines()
    return json.loads(lines[-1]) if lines else {}


def decided(record, by, answer):
    """Whether the record line ends with the consent decision by/answer."""
    return list(record)[-1:] == ["consent"] and record["consent"] == {"by": by, "answer": answer}


def parsed(text):
    """The JSON of a reply's body; None for a body that is not JSON."""
    try:
        return json.loads(text)
    except ValueError:
        return None


def remembered(state):
    """The sites always allowed, as sites_permitidos.json lists them; None without the file."""
    sites = state / "sites_permitidos.json"
    return json.loads(sites.read_text())["sempre_permitir"] if sites.is_file() else None


def stage_consent(build, root):
    wine = Wine(root, "consent")
    folder = Path(root) / "consent-files"
    folder.mkdir()
    holder = Identity(folder, "holder", "FULANO DE TAL:12345678901", HOLDER_SERIAL)
    import_identity(wine, build, holder, "aes")
    state = state_folder(wine)
    exe = build / "src" / "main" / "chancela.exe"
    service = wine.start(["wine", str(exe)], folder / "service")
    try:
        if not check("chancela.exe listens on 127.0.0.1:60320", wait_listening(service)):
            return
        consent_answers(wine, build, state)
        always_allowed(wine, build, state, holder, exe)
        # A restart reads the sites always allowed anew, from the file.
        wine.kill()
        service.wait(timeout=30)
        service = wine.start(["wine", str(exe)], folder / "restarted")
        if not check("chancela.exe listens again after a restart", wait_listening(service)):
            return
        after_restart(wine, build, state, exe)
    finally:
        if service.poll() is None:
            wine.kill()
            service.wait(timeout=30)


def consent_answers(wine, build, state):
    """Each answer of the window to a page of SHOP: the reply in the route's shape, the record,
    and what the window says. Neither "once" nor a refusal is kept: each request asks again."""
    challenge = {"serial": HOLDER_SERIAL, "frase": "desafio"}
    digest = {"serial": HOLDER_SERIAL, "frase": DIGEST}
    cases = [
        # label, method, path, body, the reply's status and body (None: not checked), what the
        # window names besides the site
        ("Permitir uma vez", "GET", "/certificates", None, 200, None,
         ["ver a lista dos seus certificados digitais"]),
        ("Recusar", "POST", "/sign_challenge", challenge, 403, REFUSED,
         ["assinar um desafio com o seu certificado", "Certificado: FULANO DE TAL"]),
        ("Recusar", "POST", "/sign_bytes", digest, 403, {"error": REFUSED},
         ["assinar dados com o seu certificado", "Certificado: FULANO DE TAL"]),
    ]
    for label, method, path, body, status, reply, names in cases:
        name = f"{method} {path} from a page, window answered {label!r}"
        window, got, text = answered(wine, build, label, method, path, body, SHOP)
        check(f"{name}: the window names {SHOP}:443 and what is asked",
              window.status == 0 and window.shows(f"O site {SHOP}:443 quer", *names),
              repr(window))
        answer = "once" if status == 200 else "refused"
        record = last_record(state)
        check(f"{name}: {status}, consent window/{answer} ends the record",
              got == status and (reply is None or parsed(text) == reply)
              and record.get("route") == path and decided(record, "window", answer),
              f"{got} {text[:200]!r} {record}")
    check("the window: the three buttons in order, refusal the default, above other windows",
          window.buttons == BUTTONS and window.default == ["Recusar"] and window.topmost,
          repr(window))
    status, _ = http("GET", "/certificates")
    record = last_record(state)
    check("a request without Origin is served with no window and no consent in the record",
          status == 200 and "consent" not in record, f"{status} {record}")
    check("nothing is remembered from 'once' and a refusal", remembered(state) is None,
          repr(remembered(state)))


def always_allowed(wine, build, state, holder, exe):
    window, status, text = answered(wine, build, "Sempre permitir para este site", "POST",
                                    "/sign_challenge", {"serial": HOLDER_SERIAL, "frase": "x"},
                                    SIGNER)
    reply = parsed(text) if status == 200 else {}
    check("'Sempre permitir para este site': 200, signed with the holder's certificate",
          window.status == 0 and status == 200
          and base64.b64decode(reply.get("certificado", "")) == holder.der,
          f"{window!r} {status} {text[:200]!r}")
    check("'Sempre permitir para este site': the record ends with consent window/always",
          decided(last_record(state), "window", "always"), repr(last_record(state)))
    check("sites_permitidos.json holds the site as scheme://host:port",
          remembered(state) == [f"{SIGNER}:443"], repr(remembered(state)))
    listed = wine.run(["wine", str(exe), "--sites"])
    check("chancela.exe --sites lists the site",
          listed.returncode == 0 and listed.stdout.decode().splitlines() == [f"{SIGNER}:443"],
          f"status {listed.returncode} {listed.stdout!r} {listed.stderr!r}")
    status, text = unanswered("GET", "/certificates", None, SIGNER)
    check("the site's next request is served with no window (consent remembered/always)",
          status == 200 and decided(last_record(state), "remembered", "always"),
          f"{status} {text[:200]!r} {last_record(state)}")


def after_restart(wine, build, state, exe):
    status, text = unanswered("POST", "/sign_bytes", {"serial": HOLDER_SERIAL, "frase": DIGEST},
                              SIGNER)
    check("after a restart the site is served with no window (consent remembered/always)",
          status == 200 and decided(last_record(state), "remembered", "always"),
          f"{status} {text[:200]!r} {last_record(state)}")

    revoked = wine.run(["wine", str(exe), "--revoke", SIGNER])
    check("chancela.exe --revoke forgets the site",
          revoked.returncode == 0 and remembered(state) == [],
          f"status {revoked.returncode} {revoked.stdout!r} {revoked.stderr!r} "
          f"{remembered(state)!r}")
    listed = wine.run(["wine", str(exe), "--sites"])
    check("chancela.exe --sites then lists none",
          listed.returncode == 0 and listed.stdout.decode().strip() == "No site is always allowed.",
          f"status {listed.returncode} {listed.stdout!r}")
    window, status, text = answered(wine, build, "Recusar", "GET", "/certificates", None, SIGNER)
    check("the running service asks the revoked site again",
          window.status == 0 and status == 403 and parsed(text) == REFUSED
          and decided(last_record(state), "window", "refused"),
          f"{window!r} {status} {text[:200]!r}")


def stage_installer(build, root):
    wine = Wine(root, "installer")
    setup = build / "chancela-setup.exe"
    result = wine.run(["wine", str(setup), "/S"])
    wine.wait()
    check("the installer runs silently", result.returncode == 0, f"status {result.returncode}")

    folder = wine.unix_path(wine.expand("LOCALAPPDATA") + r"\Programs\chancela")
    installed = folder / "chancela.exe"
    built = build / "src" / "main" / "chancela.exe"
    check("chancela.exe installed under %LOCALAPPDATA%\\Programs\\chancela",
          installed.is_file() and installed.read_bytes() == built.read_bytes(), str(folder))
    check("uninstaller installed", (folder / "uninstall.exe").is_file())

    run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
    query = wine.run(["wine", "reg", "query", run_key, "/v", "chancela"])
    check("the Run key starts the installed chancela.exe at logon",
          query.returncode == 0 and b"Programs\\chancela\\chancela.exe" in query.stdout,
          query.stdout.decode(errors="replace"))

    service = wine.start(["wine", str(installed)], Path(root) / "installed")
    check("the installed service answers on 127.0.0.1:60320", wait_listening(service))

    # The uninstaller ends the running copy itself before it removes the files.
    result = wine.run(["wine", str(folder / "uninstall.exe"), "/S"])
    wine.wait()
    try:
        service.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pass
    check("the uninstaller ends the running service", service.poll() is not None)
    check("the uninstaller removes the install folder", not folder.exists(),
          str(list(folder.iterdir())) if folder.exists() else "")
    query = wine.run(["wine", "reg", "query", run_key, "/v", "chancela"])
    check("the uninstaller removes the Run value", query.returncode != 0)
    wine.kill()


STAGES = {"unit": stage_unit, "e2e": stage_e2e, "consent": stage_consent,
          "installer": stage_installer}


def main():
    build = Path(sys.argv[1]).resolve()
    names = sys.argv[2:] or list(STAGES)
    root = tempfile.mkdtemp(prefix="chancela-wine-")
    try:
        for name in names:
            started = time.monotonic()
            print(f"== {name}", flush=True)
            STAGES[name](build, root)
            print(f"== {name} took {time.monotonic() - started:.0f} s", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{RESULTS['passed']} passed, {RESULTS['failed']} failed")
    return 1 if RESULTS["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
