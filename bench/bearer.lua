-- wrk script: every request carries the access token from $ZERV_TOKEN.
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("ZERV_TOKEN") or "")
