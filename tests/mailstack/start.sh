#!/usr/bin/env bash
# start.sh DIR -- start a private, throw-away mail stack on 127.0.0.1 for the tests:
#   Dovecot IMAP    (plain + STARTTLS)  $IMAP_PORT   (default 10143)
#   Dovecot IMAPS   (implicit TLS)      $IMAPS_PORT  (default 10993)
#   aiosmtpd SMTP submission (STARTTLS required before AUTH)  $SMTP_PORT  (default 10587)
#   aiosmtpd SMTPS  (implicit TLS)      $SMTPS_PORT  (default 10465)
# Writes DIR/env.sh (ports, CA, users, log paths, PIDs); tests find it through
# ORVELLE_MAILSTACK_ENV. Idempotent: when the stack of DIR is already up it only says so.
# Config, TLS cert, users, maildirs, sockets and logs live in DIR, or, when running as
# root in a tree that Dovecot's unprivileged processes cannot enter (a clone under
# /root), in a private directory under /tmp that env.sh names (MAILTEST_DIR).
# Stop with:  stop.sh [--clean] DIR
# Optional env: IMAP_PORT IMAPS_PORT SMTP_PORT SMTPS_PORT,
#   MAILTEST_MAIL_LOCATION (default maildir:~/Maildir), MAILTEST_MAIL_USER (root only:
#   owner of the maildirs, default nobody), MAILTEST_AUTH_FAILURE_DELAY (default 0),
#   MAILTEST_PYTHON (default /usr/bin/python3)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ENV_DIR=${1:-${MAILTEST_DIR:-}}
if [ -z "$ENV_DIR" ]; then ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/mailtest.XXXXXX"); fi
mkdir -p "$ENV_DIR"
ENV_DIR=$(cd "$ENV_DIR" && pwd)

alive() {
  kill -0 "$1" 2>/dev/null || return 1
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ "${st#Z}" = "$st" ]
}

# Already running for this DIR? Then there is nothing to do.
if [ -s "$ENV_DIR/env.sh" ]; then
  # shellcheck disable=SC1091
  . "$ENV_DIR/env.sh"
  if alive "$MAILTEST_DOVECOT_PID" && alive "$MAILTEST_SMTP_PID" &&
     (exec 3<>"/dev/tcp/127.0.0.1/$MAILTEST_IMAP_PORT") 2>/dev/null; then
    echo "MAILTEST_DIR=$MAILTEST_DIR (already running)"
    exit 0
  fi
  "$HERE/stop.sh" "$ENV_DIR" >/dev/null 2>&1 || true
  rm -f "$ENV_DIR/env.sh"
fi

IMAP_PORT=${IMAP_PORT:-10143}
IMAPS_PORT=${IMAPS_PORT:-10993}
SMTP_PORT=${SMTP_PORT:-10587}
SMTPS_PORT=${SMTPS_PORT:-10465}
LISTEN=127.0.0.1
# aiosmtpd is a Debian package: use the system interpreter, not whatever python3 is first in PATH.
PYTHON=${MAILTEST_PYTHON:-/usr/bin/python3}
DOVECOT=${DOVECOT:-/usr/sbin/dovecot}

for p in "$IMAP_PORT" "$IMAPS_PORT" "$SMTP_PORT" "$SMTPS_PORT"; do
  if (exec 3<>"/dev/tcp/$LISTEN/$p") 2>/dev/null; then
    echo "start-mail: port $p on $LISTEN is already in use (another instance? stop.sh it, or set *_PORT)" >&2
    exit 1
  fi
done

# As root, Dovecot's auth, login and mail processes run as other users and must be able
# to walk down to DIR.
traversable() {
  local d=$1
  while [ "$d" != "/" ]; do
    [ "$(( 0$(stat -c %a "$d") & 1 ))" -ne 0 ] || return 1
    d=$(dirname "$d")
  done
}
DIR=$ENV_DIR
if [ "$(id -u)" = 0 ] && ! traversable "$ENV_DIR"; then
  if [ -s "$ENV_DIR/state-dir" ] && [ -d "$(cat "$ENV_DIR/state-dir")" ]; then
    DIR=$(cat "$ENV_DIR/state-dir")
  else
    DIR=$(mktemp -d /tmp/orvelle-mailstack.XXXXXX)
    echo "$DIR" >"$ENV_DIR/state-dir"
  fi
fi

if [ -s "$DIR/run/master.pid" ] && alive "$(cat "$DIR/run/master.pid")"; then
  echo "start-mail: a stale instance is still running in $DIR; stop.sh it first" >&2
  exit 1
fi
rm -rf "$DIR/run"   # stale sockets of an earlier run would confuse the new one
mkdir -p "$DIR"/{run,state,log,tls,home,smtp/spool}
chmod 755 "$DIR"   # as root the auth process runs as 'dovecot' and must reach $DIR/users

ME_UID=$(id -u); ME_GID=$(id -g); ME_USER=$(id -un); ME_GROUP=$(id -gn)

# ---- TLS: one self-signed cert valid for localhost and 127.0.0.1 (trust it as a CA in tests)
if [ ! -s "$DIR/tls/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3 \
    -subj "/CN=localhost/O=mailtest" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$DIR/tls/key.pem" -out "$DIR/tls/cert.pem" 2>"$DIR/log/openssl.log"
  chmod 600 "$DIR/tls/key.pem"
fi

# ---- users: Dovecot passwd-file, also read by the SMTP server for AUTH.
# bob's password needs IMAP quoting (space, double quote, backslash) on purpose.
if [ ! -s "$DIR/users" ]; then
  cat >"$DIR/users" <<'EOF'
alice@example.test:{PLAIN}alice-secret::::::
bob@example.test:{PLAIN}b0b pass "q" \x::::::
EOF
fi
chmod 644 "$DIR/users"

# ---- privilege model
if [ "$ME_UID" = 0 ]; then
  # master as root; login/auth helpers as Debian's dovenull/dovecot users.  Dovecot refuses
  # uid 0 for mail ("userdb returned 0 as uid") whatever first_valid_uid says, so maildirs
  # belong to an unprivileged account (default nobody); $DIR/home is handed to it.
  MAIL_USER=${MAILTEST_MAIL_USER:-nobody}
  MAIL_UID=$(id -u "$MAIL_USER"); MAIL_GID=$(id -g "$MAIL_USER")
  PRIV_CONF="default_login_user = dovenull
default_internal_user = dovecot
default_internal_group = dovecot
first_valid_uid = 1
first_valid_gid = 1"
  chown "$MAIL_UID:$MAIL_GID" "$DIR/home"
else
  # rootless: every service runs as the invoking user, no chroots, no extra groups
  PRIV_CONF="default_login_user = $ME_USER
default_internal_user = $ME_USER
default_internal_group = $ME_GROUP
first_valid_uid = $ME_UID
last_valid_uid = $ME_UID
first_valid_gid = $ME_GID
service anvil {
  chroot =
}
service imap-login {
  chroot =
}
service lmtp {
  extra_groups =
}
service auth-worker {
  user = \$default_internal_user
}"
  MAIL_UID=$ME_UID; MAIL_GID=$ME_GID
fi

DH_LINE=""
[ -r /usr/share/dovecot/dh.pem ] && DH_LINE="ssl_dh = </usr/share/dovecot/dh.pem"

cat >"$DIR/dovecot.conf" <<EOF
# generated by start.sh -- private test instance, never the system one
instance_name = mailtest-$(basename "$DIR")
base_dir = $DIR/run
state_dir = $DIR/state
log_path = $DIR/log/dovecot.log
info_log_path = $DIR/log/dovecot.log
debug_log_path = $DIR/log/dovecot.log
auth_verbose = yes
verbose_proctitle = yes
$PRIV_CONF

protocols = imap lmtp
listen = $LISTEN
# loopback only: allow LOGIN/AUTH PLAIN without TLS on the plain port
disable_plaintext_auth = no
auth_mechanisms = plain login
# failed logins: no 2 s base delay (MAILTEST_AUTH_FAILURE_DELAY=2s restores it); the
# per-IP penalty is switched off further down (anvil-auth-penalty)
auth_failure_delay = ${MAILTEST_AUTH_FAILURE_DELAY:-0}
mail_max_userip_connections = 1000
# a session's address space: Dovecot's 256 MB default cannot map the index cache of a
# folder of a million messages (MAILTEST_VSZ_LIMIT=4G for such runs)
default_vsz_limit = ${MAILTEST_VSZ_LIMIT:-256M}
mail_fsync = never

ssl = yes
ssl_cert = <$DIR/tls/cert.pem
ssl_key = <$DIR/tls/key.pem
ssl_min_protocol = TLSv1.2
$DH_LINE

passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $DIR/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $DIR/users
  default_fields = uid=$MAIL_UID gid=$MAIL_GID home=$DIR/home/%u
}
mail_location = ${MAILTEST_MAIL_LOCATION:-maildir:~/Maildir}

namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}

# fast logins for test suites: reuse login processes, keep imap processes pre-forked
# (defaults fork+exec both per connection: ~25 ms + ~15 ms per login)
service imap-login {
  service_count = 0
  process_min_avail = 1
  inet_listener imap {
    address = $LISTEN
    port = $IMAP_PORT
  }
  inet_listener imaps {
    address = $LISTEN
    port = $IMAPS_PORT
    ssl = yes
  }
}
service imap {
  process_min_avail = 2
}
# Dovecot 2.3 delays every auth from an IP after failures from it (2..15 s, and all tests
# come from 127.0.0.1); login_trusted_networks no longer exempts anyone.  An auth process
# that cannot reach anvil's penalty socket runs without penalties.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0600
  }
}
protocol lmtp {
  postmaster_address = postmaster@example.test
}
EOF

# Refuse to start if the config does not parse (prints Dovecot's own message)
"$DOVECOT" -c "$DIR/dovecot.conf" -n >"$DIR/log/doveconf-n.txt"

# dovecot daemonizes after binding its listeners; master.pid appears in base_dir
"$DOVECOT" -c "$DIR/dovecot.conf" </dev/null >>"$DIR/log/dovecot.stdout" 2>&1

# ---- SMTP (aiosmtpd): separate session so the caller's Ctrl-C / pipe do not tie to it
setsid "$PYTHON" "$HERE/smtp-server.py" --dir "$DIR" --host "$LISTEN" \
  --starttls-port "$SMTP_PORT" --tls-port "$SMTPS_PORT" \
  </dev/null >>"$DIR/log/smtp.stdout" 2>&1 &
echo $! >"$DIR/run/smtp.pid"

wait_port() {   # wait_port PORT TIMEOUT_DECISECONDS
  local i
  for ((i = 0; i < $2; i++)); do
    if (exec 3<>"/dev/tcp/$LISTEN/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "start-mail: nothing listening on $LISTEN:$1; see $DIR/log/" >&2
  return 1
}
ok=1
for p in "$IMAP_PORT" "$IMAPS_PORT" "$SMTP_PORT" "$SMTPS_PORT"; do wait_port "$p" 100 || ok=0; done
for ((i = 0; i < 100; i++)); do [ -e "$DIR/run/smtp.ready" ] && break; sleep 0.1; done
[ -e "$DIR/run/smtp.ready" ] || ok=0
if [ $ok = 0 ]; then
  tail -n 20 "$DIR/log/dovecot.log" "$DIR/log/smtp.stdout" >&2 || true
  "$HERE/stop.sh" "$DIR" >&2 || true
  exit 1
fi

cat >"$DIR/env.sh.tmp" <<EOF
MAILTEST_DIR=$DIR
MAILTEST_HOST=$LISTEN
MAILTEST_IMAP_PORT=$IMAP_PORT
MAILTEST_IMAPS_PORT=$IMAPS_PORT
MAILTEST_SMTP_PORT=$SMTP_PORT
MAILTEST_SMTPS_PORT=$SMTPS_PORT
MAILTEST_CA=$DIR/tls/cert.pem
MAILTEST_USERS=$DIR/users
MAILTEST_SMTP_LOG=$DIR/smtp/messages.jsonl
MAILTEST_DOVECOT_CONF=$DIR/dovecot.conf
MAILTEST_MAIL_UID=$MAIL_UID
MAILTEST_MAIL_GID=$MAIL_GID
MAILTEST_DOVECOT_PID=$(cat "$DIR/run/master.pid")
MAILTEST_SMTP_PID=$(cat "$DIR/run/smtp.pid")
EOF
mv "$DIR/env.sh.tmp" "$DIR/env.sh"
[ "$DIR" = "$ENV_DIR" ] || cp "$DIR/env.sh" "$ENV_DIR/env.sh"
echo "MAILTEST_DIR=$DIR"
