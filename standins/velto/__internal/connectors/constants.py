"""Words of the platform's protocol: message types, commands, statuses,
namespaces and subfields.  One module shared by installation, the machine
client and the sessions; read at every use, so tests may replace them."""
