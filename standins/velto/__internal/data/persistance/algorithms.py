"""The local records of the installed algorithms, in the account store's
SQLite file: one record per algorithm name with its field, subfield and
label format."""
from velto.__internal.data.persistance.config import session


class Algorithm:
    """A local algorithm record.  `id` is given by the store when the record is added."""

    __tablename__ = "algorithms"
    __columns__ = {
        "name": "TEXT NOT NULL UNIQUE",
        "field_name": "TEXT",
        "subfield_name": "TEXT",
        "label_format": "TEXT",
    }

    def __init__(self, name, field_name=None, subfield_name=None, label_format=None):
        self.id = None
        self.name = name
        self.field_name = field_name
        self.subfield_name = subfield_name
        self.label_format = label_format

    def __repr__(self):
        return (f"<Algorithm id={self.id} name={self.name!r} field_name={self.field_name!r} "
                f"subfield_name={self.subfield_name!r} label_format={self.label_format!r}>")


def get(name):
    """The record of the algorithm `name`, or None."""
    return session.query(Algorithm).filter_by(name=name).one_or_none()


def get_all():
    """Every record, oldest first."""
    return session.query(Algorithm).all()


def save(name, field_name, subfield_name, label_format):
    """Stores the record of `name`, replacing the values of an earlier one;
    returns the record."""
    record = get(name)
    if record is None:
        record = Algorithm(name, field_name, subfield_name, label_format)
        session.add(record)
    else:
        record.field_name = field_name
        record.subfield_name = subfield_name
        record.label_format = label_format
    session.commit()
    return record


def remove(name):
    """Forgets the record of `name`; nothing when there is none."""
    record = get(name)
    if record is not None:
        session.delete(record)
        session.commit()
