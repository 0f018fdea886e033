# Sourced by scripts/windows-deps and scripts/heif-deps: the source packages
# of Debian's libraries at the versions apt here names, fetched through
# deb-src entries made from the machine's own apt entries, and unpacked with
# Debian's patches applied. Before calling, the script sets
#   me          its name, for messages
#   root        its build folder (apt's state and the downloads go below it)
#   log         the folder of the step logs, and step NAME COMMAND... to run one quietly
#   work        the folder the sources are unpacked in
#   prefix      the install prefix, whose VERSIONS file gets one line per source built
#   dev_packages, libraries: the packages whose versions count, and their
#               source packages in build order
# and calls resolve, then prepare_sources, then unpack SOURCE for each.

# --- What to build: the source package and version behind each package --------
# Each library is built from the source of the version apt here would install
# (its candidate: the installed one when the machine is up to date). Debian's
# archive keeps only the newest version of each suite, which also carries the
# latest security fixes; should the candidate's source be missing, the
# installed version's is tried. A note says when Linux has an older version.
declare -A candidate installed  # source package -> version
resolve() {
  local status src ver specs
  while IFS='|' read -r status src ver; do
    [[ "$status" == ii* ]] && installed[$src]=$ver
  done < <(dpkg-query -W -f='${db:Status-Abbrev}|${source:Package}|${source:Version}\n' "${dev_packages[@]}" 2>/dev/null || true)
  mapfile -t specs < <(apt-cache policy "${dev_packages[@]}" |
    awk '/^[^ ]/ { p = $1; sub(/:$/, "", p) } /Candidate:/ && $2 != "(none)" { print p "=" $2 }')
  # "Source: name" or "Source: name (version)" when it differs from the binary's.
  [ "${#specs[@]}" = 0 ] || while read -r src ver; do candidate[$src]=$ver; done < <(
    apt-cache show "${specs[@]}" | awk '
      function flush() { if (pkg != "") print (src != "" ? src : pkg), (sv != "" ? sv : ver); pkg = src = sv = "" }
      /^Package:/ { pkg = $2 } /^Version:/ { ver = $2 }
      /^Source:/ { src = $2; if ($3 ~ /^\(/) { sv = $3; gsub(/[()]/, "", sv) } }
      /^$/ { flush() } END { flush() }')
  for src in "${libraries[@]}"; do
    [ -n "${candidate[$src]:-}${installed[$src]:-}" ] ||
      { echo "$me: apt knows no version of $src (scripts/setup installs its package)" >&2; exit 1; }
  done
}
# --- Sources: deb-src entries made from the machine's own apt entries ----------
# Same addresses and suites (the security suite too) as the machine's deb
# entries, kept in the build with apt's state and cache, so the machine's
# configuration is left as it is and no root is needed. Only the suites of this
# Debian release are taken: other repositories carry no Debian sources.
prepare_sources() {
  apt_dir=$root/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$apt_dir/parts"
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
  [ -n "$codename" ] || { echo "$me: /etc/os-release names no release codename" >&2; exit 1; }

  # One-line entries: "deb [options] uri suite components..."
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -f "$f" ]; then cat "$f"; fi
  done | awk -v rel="$codename" '
    $1 == "deb" {
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) opts = opts $(i++) " "; opts = opts $(i++) " " }
      if ($(i + 1) == rel || index($(i + 1), rel "-") == 1 || index($(i + 1), rel "/") == 1) {
        line = "deb-src " opts
        for (; i <= NF && $i !~ /^#/; i++) line = line $i " "
        print line
      }
    }' >"$apt_dir/sources.list.new"

  # deb822 entries: each stanza is copied field by field (a Signed-By key written
  # inline spans several lines) with Types set to deb-src and only this release's suites.
  rm -f "$apt_dir/parts/"*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '
      function flush(   i, n, s, keep, S) {
        if (nf > 0 && tolower(get("types")) ~ /(^|[ \t])deb([ \t]|$)/ && tolower(get("enabled")) !~ /no/) {
          n = split(get("suites"), S, /[ \t]+/)
          keep = ""
          for (i = 1; i <= n; i++)
            if (S[i] == rel || index(S[i], rel "-") == 1 || index(S[i], rel "/") == 1) keep = keep " " S[i]
          if (keep != "") {
            for (i = 1; i <= nf; i++) {
              if (name[i] == "types") print "Types: deb-src"
              else if (name[i] == "suites") print "Suites:" keep
              else printf "%s", text[i]
            }
            print ""
          }
        }
        nf = 0
      }
      function get(key,   i) { for (i = 1; i <= nf; i++) if (name[i] == key) return value[i]; return "" }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { text[nf] = text[nf] $0 "\n"; value[nf] = value[nf] " " $0; next }
      {
        nf++
        name[nf] = tolower(substr($0, 1, index($0, ":") - 1))
        value[nf] = substr($0, index($0, ":") + 1)
        text[nf] = $0 "\n"
      }
      END { flush() }' "$f" >"$apt_dir/parts/$(basename "$f")"
    [ -s "$apt_dir/parts/$(basename "$f")" ] || rm -f "$apt_dir/parts/$(basename "$f")"
  done

  if ! grep -q . "$apt_dir/sources.list.new" && [ -z "$(ls "$apt_dir/parts")" ]; then
    echo "$me: the machine's apt entries name no $codename suite to take sources from" >&2
    exit 1
  fi

  apt_opts=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  )
  # apt, run as root, downloads as the user _apt, which may not be allowed into
  # this folder; what it fetches is checked against the signed indices all the same.
  [ "$(id -u)" = 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

  # The indices are fetched again when the entries changed, or once when a
  # download fails (the mirror may have moved on from what the old indices name).
  updated=0
  update_sources() {
    updated=1
    step apt-update apt-get "${apt_opts[@]}" update
  }
  if ! cmp -s "$apt_dir/sources.list.new" "$apt_dir/sources.list" ||
    ! cat "$apt_dir/parts/"* 2>/dev/null | cmp -s - "$apt_dir/parts.last" ||
    ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
    mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
    cat "$apt_dir/parts/"* 2>/dev/null >"$apt_dir/parts.last" || true
    update_sources
  else
    rm "$apt_dir/sources.list.new"
  fi
  downloads=$root/downloads
  mkdir -p "$downloads"
}

fetch() {  # fetch SOURCE VERSION: the .dsc and its files into downloads/; 1 if the archive lacks them
  while true; do
    (cd "$downloads" && apt-get "${apt_opts[@]}" source --download-only "$1=$2") >"$log/fetch-$1.log" 2>&1 && return 0
    [ "$updated" = 0 ] && update_sources || return 1
  done
}

# Versions to try for a source package: the candidate, the installed one, then
# any other the indices name that is not older than the installed one, newest
# first (a mirror may lack the newest files, e.g. of the security suite).
# With "older", only those older than the installed one, newest first.
versions_to_try() {
  local v w list=() rest=() older=${2:-}
  if [ -z "$older" ]; then
    for v in ${candidate[$1]:-} ${installed[$1]:-}; do
      [[ " ${list[*]} " == *" $v "* ]] || list+=("$v")
    done
  fi
  while read -r v; do
    [[ " ${list[*]} ${rest[*]} " == *" $v "* ]] && continue
    if [ -n "${installed[$1]:-}" ]; then
      if [ -z "$older" ]; then
        dpkg --compare-versions "$v" lt "${installed[$1]}" && continue
      else
        dpkg --compare-versions "$v" lt "${installed[$1]}" || continue
      fi
    elif [ -n "$older" ]; then
      continue
    fi
    rest+=("$v")
  done < <(apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p')
  # newest first: a selection sort with dpkg's version order
  while [ "${#rest[@]}" -gt 0 ]; do
    w=0
    for v in "${!rest[@]}"; do dpkg --compare-versions "${rest[v]}" gt "${rest[w]}" && w=$v; done
    list+=("${rest[w]}")
    unset 'rest[w]'
    rest=("${rest[@]}")
  done
  echo "${list[@]}"
}

unpack() {  # unpack SOURCE: its source, Debian's patches applied, in a fresh $src; sets $version
  local v
  version=""
  for v in $(versions_to_try "$1"); do
    if fetch "$1" "$v"; then version=$v; break; fi
    echo "$me: note: the source of $1 $v could not be fetched:" \
      "$(grep -m1 "^E: " "$log/fetch-$1.log" || true)"
  done
  if [ -z "$version" ]; then
    # The mirror has the binaries of a security update but not its source (seen
    # on a fresh machine, which installs the update): this test build takes the
    # newest older source, and says loudly that it lacks the update's fixes.
    for v in $(versions_to_try "$1" older); do
      if fetch "$1" "$v"; then version=$v; break; fi
    done
    if [ -z "$version" ]; then
      tail -n 20 "$log/fetch-$1.log" >&2
      echo "$me: no source of $1 could be fetched" >&2
      return 1
    fi
    echo "$me: WARNING: no source of $1 at or above the installed ${installed[$1]} is on the mirror;" \
      "building the older $version, without the fixes of the versions after it" >&2
  fi
  if [ -n "${installed[$1]:-}" ] && [ "$version" != "${installed[$1]}" ]; then
    echo "$me: note: building $1 $version; this machine has ${installed[$1]} installed"
  fi
  echo "$1 $version" >>"$prefix/VERSIONS"
  src=$work/$1
  step "unpack-$1" dpkg-source -x "$downloads/${1}_${version#*:}.dsc" "$src"
}

