#!/usr/bin/env bash
# Lays out a llama-server build and a GGUF model in a server's data directory,
# as an installation leaves them, for a build without a catalog service:
#   add-model.sh --data-dir DIR --engine EXECUTABLE --model FILE.gguf [--id ID] [--name NAME] [--context N]
# The id defaults to the file's name without .gguf, the name to the id, the
# context (the most tokens the model is run with) to 8192. Run it as the
# account that owns the data directory. The server it runs is the one beside
# it (the package's) or the checkout's build; TAVRIN_AI_SERVER names another.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="Usage: $0 --data-dir DIR --engine EXECUTABLE --model FILE.gguf [--id ID] [--name NAME] [--context N]"
data='' engine='' model='' id='' name='' context=8192
while (($#)); do
  (($# >= 2)) || { echo "$usage" >&2; exit 2; }
  case $1 in
    --data-dir) data=$2 ;;
    --engine) engine=$2 ;;
    --model) model=$2 ;;
    --id) id=$2 ;;
    --name) name=$2 ;;
    --context) context=$2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
[[ -n $data && -n $engine && -n $model ]] || { echo "$usage" >&2; exit 2; }
if [[ -z $id ]]; then
  id=$(basename -- "$model")
  id=${id%.[gG][gG][uU][fF]}
fi
name=${name:-$id}

packaged=false
if [[ -n ${TAVRIN_AI_SERVER:-} ]]; then
  server=$TAVRIN_AI_SERVER
elif [[ -x $here/tavrin-ai-server ]]; then
  server=$here/tavrin-ai-server
  packaged=true
else
  server=$(cd "$here/.." && pwd)/build/ai-server/tavrin-ai-server
fi
[[ -x $server ]] || { echo "There is no built server at $server: build it with scripts/start.sh first." >&2; exit 1; }

refuse() { echo "$1" >&2; exit 1; }
status=0
answer=$("$server" --add-model "$data" "$engine" "$model" "$id" "$name" "$context" 2>&1) || status=$?
if ((status != 0)); then
  case $answer in
    INVALID_COMPONENT_ID) refuse "\"$id\" is not a valid model id: give one of 1 to 128 letters, digits, dots, hyphens and underscores with --id." ;;
    INVALID_NAME) refuse "The name must be UTF-8 text of 1 to 256 bytes." ;;
    INVALID_CONTEXT) refuse "The context must be a whole number of tokens from 512 to 262144, not \"$context\"." ;;
    MODEL_UNREADABLE) refuse "$model is not a file this account can read." ;;
    MODEL_NOT_GGUF) refuse "$model is not a GGUF file: it does not begin with the bytes GGUF." ;;
    ENGINE_NOT_EXECUTABLE) refuse "$engine is not an executable file that this account can run." ;;
    DATA_DIRECTORY_MISSING) refuse "There is no server data directory at $data: start the server on it once, then run this again." ;;
    DATA_DIRECTORY_FOREIGN) refuse "The data directory $data belongs to another account: run this as that account (for the package: runuser -u tavrin-ai-server -- $0 ...)." ;;
    COMPONENT_STORAGE_BUSY) refuse "The server's components are being moved to another folder: start the server to finish the move, then run this again." ;;
    ALREADY_INSTALLED) refuse "A model with the id \"$id\" is already installed in $data: choose another id with --id." ;;
    ENGINE_ALREADY_INSTALLED) refuse "The engine folder for $engine is taken by a component that is not this executable: remove it from $data/engines first." ;;
    STORAGE_SPACE_EXHAUSTED) refuse "There is not enough free space beside $data for a copy of the engine and the model." ;;
    *) refuse "The model could not be added: the server answered ${answer:-nothing} (exit status $status)." ;;
  esac
fi

engine_id=${answer#*engine=}
engine_id=${engine_id%% *}
reused=${answer#*engine_reused=}
reused=${reused%% *}
running=${answer##*server=}
if [[ $reused == yes ]]; then
  echo "The model \"$id\" is laid out in $data, on the engine $engine_id already installed from the same executable."
else
  echo "The model \"$id\" is laid out in $data, on the new engine $engine_id."
fi
if $packaged; then
  restart='systemctl restart TavrinAIServer (or, without systemd, stop the server and start it again)'
else
  restart='stop it (Ctrl-C) and run scripts/start.sh again'
fi
case $running in
  running) echo "A server runs on this data directory and reads its models when it starts: $restart." ;;
  stopped) echo "The server serves it from its next start." ;;
  *) echo "A server reads its models when it starts: if one runs on this data directory, $restart." ;;
esac
