// Conversions between stored values and the operands the expression
// evaluator works on: raw column values of a database view's row (big-endian
// integers, portable floats and doubles, fixed-length texts), group results
// of a grouped top view, and numbers taken out of operands.
#include "qpc_view.h"

#include "rds.h"
#include "sql.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A double value record inside the caller's buffer, suitably aligned; the
// buffer is an evaluation buffer of QP_EVAL_BUF bytes.
QpDoubleValue *double_in_buffer(char *buffer)
{
    void *p = buffer;
    size_t room = QP_EVAL_BUF;
    // std::align moves p up to the first address fitting QpDoubleValue and shrinks room by the
    // skipped bytes; it gives null when the record no longer fits in the QP_EVAL_BUF bytes.
    return static_cast<QpDoubleValue *>(std::align(alignof(QpDoubleValue), sizeof(QpDoubleValue), p, room));
}

// The refusal is reported through sql_error, and its result becomes the caller's return code.
int conversion_refused(int ddtype, int wanted)
{
    return sql_error("Converting dbs type %d to qp type %d not allowed\n", ddtype, wanted);
}

} // namespace

// The column bytes are read by ddtype first and then shaped into the wanted kind. A string or
// double result points into buffer, so the operand is only good while buffer keeps its contents.
int dbccol_to_operand(const void *raw, int ddtype, int length, char *buffer, int wanted, QpOperand *out)
{
    if (!raw || !buffer || !out)
        return -1;
    auto *p = static_cast<const unsigned char *>(raw);
    // A wanted kind of 0 takes the default kind for the ddtype from vdbtype_to_qpctype.
    if (wanted == 0)
        wanted = vdbtype_to_qpctype(ddtype);
    long integer = 0;
    double real = 0;
    bool is_real = false;
    switch (ddtype) {
    case 1: case 11:
        // Types 1 and 11 give only integers; unlike the integer types below, they cannot become
        // doubles.
        if (wanted != QpLong)
            return conversion_refused(ddtype, wanted);
        integer = long_from_rds(p, RDS_BYTE);
        break;
    case 2:
        integer = long_from_rds(p, RDS_SHORT);
        break;
    case 3: case 7: case 8: case 9: case 10: case 12:
        integer = long_from_rds(p, RDS_LONG);
        break;
    case 4: case 5:
        real = double_from_rds(p, ddtype == 4 ? RDS_FLOAT : RDS_DOUBLE);
        is_real = true;
        break;
    case 6: case 14:
        if (wanted != QpString)
            return conversion_refused(ddtype, wanted);
        if (length <= 0) {
            std::fputs("Size = 0 in vdbcol_to_iqcol\n", stderr);
            return -1;
        }
        // The terminating zero takes one byte past the text, so a buffer of N bytes holds at most
        // N-1 column bytes.
        if (length >= QP_EVAL_BUF)
            return sql_error("Column of %d bytes does not fit the evaluation buffer", length);
        std::memcpy(buffer, p, size_t(length));
        buffer[length] = '\0';
        out->kind = QpString;
        out->v.s = buffer;
        return 0;
    default:
        return conversion_refused(ddtype, wanted);
    }
    if (wanted == QpLong) {
        if (is_real) {
            // Truncated toward zero; a value beyond 32 bits has no integer form.
            double t = std::trunc(real);
            // The negated test also rejects NaN, because any comparison with NaN is false.
            if (!(t >= INT32_MIN && t <= INT32_MAX))
                return sql_error("Value %f does not fit an integer", real);
            integer = long(t);
        }
        out->kind = QpLong;
        out->v.l = int32_t(integer);
        return 0;
    }
    if (wanted != QpDouble)
        return conversion_refused(ddtype, wanted);
    // The record is placed in buffer, so a double operand made here shares its storage with any
    // string made earlier from the same buffer.
    QpDoubleValue *d = double_in_buffer(buffer);
    if (!d)
        return -1;
    // A double made from a column carries -1 in diga, and get_double_from_operand passes that on
    // as its digit count.
    d->diga = -1;
    d->round = -1;
    d->value = is_real ? real : double(integer);
    out->kind = QpDouble;
    out->v.d = d;
    return 0;
}

int rdscol_to_qpccol(Rds *rds, const void *row, int column, QpOperand *out)
{
    if (!rds || !row || !out)
        return -1;
    // Only the arguments are checked for null here; the column itself is read by
    // rdscol_to_operand.
    return rdscol_to_operand(rds, row, column, out);
}

int get_long_from_operand(QpOperand *operand, int32_t *out)
{
    if (!operand || !out)
        return -1;
    switch (operand->kind) {
    case QpLong:
        *out = operand->v.l;
        return 0;
    case QpDouble: {
        // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. The negated range test turns
        // NaN away as well.
        double t = std::trunc(operand->v.d->value);
        if (!(t >= INT32_MIN && t <= INT32_MAX))
            return sql_error("Value %f does not fit an integer", operand->v.d->value);
        *out = int32_t(t);
        return 0;
    }
    default:
        return sql_error("Illegal type %d for get_long_value", operand->kind);
    }
}

int get_double_from_operand(QpOperand *operand, double *out, int *digits)
{
    if (!operand || !out)
        return -1;
    switch (operand->kind) {
    case QpLong:
        *out = operand->v.l;
        // A long operand always reports 6 digits. A double reports its stored diga.
        if (digits)
            *digits = 6;
        return 0;
    case QpDouble:
        *out = operand->v.d->value;
        if (digits)
            *digits = operand->v.d->diga;
        return 0;
    default:
        return sql_error("Illegal type %d for get_dbl_value", operand->kind);
    }
}
